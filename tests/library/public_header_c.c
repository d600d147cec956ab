/* Compiled as strict C: the public header must stay usable from C hosts. */
#include "nimbix/nimbix.h"

/* Using a few of the declared types keeps the check from being an empty translation unit. */
typedef int32_t (*NimbixSetTextFn)(NimbixSessionHandle, const NimbixChar16*);
NimbixSetTextFn nimbix_header_c_check = CloudQuerySetCloudServer;
