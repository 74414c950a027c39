/* The application the bootloader starts: linked for the image slot, it
 * says that it runs and ends. */
#include "semihost.h"

int main(void) {
    put_str("application: running\n");
    return 0;
}
