// Placeholder for the boot sequence: start-up ends here until it lands.
#include "platform/platform.h"

extern "C" [[noreturn]] void run_loader()
{
    spin_forever();
}
