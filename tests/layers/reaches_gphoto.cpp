// Code outside the gphoto backend that includes libgphoto2: the build must
// refuse it (see the gphoto fence in the top-level CMakeLists.txt).
#include <gphoto2/gphoto2.h>

int reachesGphoto()
{
    return GP_OK;
}
