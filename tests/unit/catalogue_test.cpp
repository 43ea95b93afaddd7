#include <gtest/gtest.h>

#include "engine/catalogue.h"

// Replaced by the catalogue's table test.
TEST(Catalogue, Placeholder) { SUCCEED(); }
