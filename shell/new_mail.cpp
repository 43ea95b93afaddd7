// Placeholder: replaced by the real implementation.
#include "store/delivery.h"
void SignalNewMail() {}
