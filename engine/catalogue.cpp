// Placeholder: replaced by the real implementation.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "engine/catalogue.h"

int LoadText(int id, char* buffer, int capacity) { return {}; }
int ExpandText(char* out, int capacity, const char* format, const char* a,
               const char* b, const char* c) { return {}; }
