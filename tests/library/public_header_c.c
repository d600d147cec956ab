/* Compiled as strict C89 and C11: the public header must stay usable from C hosts. */
#include "nimbix/nimbix.h"

/* Using a few of the declared types keeps the check from being an empty translation unit. */
typedef int32_t (*NimbixSetTextFn)(NimbixSessionHandle, const NimbixChar16*);
NimbixSetTextFn nimbix_header_c_check = CloudQuerySetCloudServer;

/* The constants are integer constant expressions a C89 host can use as case labels; duplicate
 * values within a family would fail to compile. */
int nimbix_header_c_result_known(int32_t result);
int nimbix_header_c_result_known(int32_t result) {
  switch (result) {
    case NIMBIX_UPLOAD_OK:
    case NIMBIX_UPLOAD_FAILED:
    case NIMBIX_UPLOAD_NO_SOURCE:
    case NIMBIX_UPLOAD_CANCELLED:
    case NIMBIX_UPLOAD_POST_FAILED:
    case NIMBIX_UPLOAD_DIGEST_FAILED:
    case NIMBIX_UPLOAD_CHUNK_ZERO:
    case NIMBIX_UPLOAD_BUILD_FAILED:
    case NIMBIX_UPLOAD_PACKAGE_FAILED:
      return 1;
    default:
      return 0;
  }
}

int nimbix_header_c_option_known(int32_t id);
int nimbix_header_c_option_known(int32_t id) {
  switch (id) {
    case NIMBIX_HEADER_OPTION_1:
    case NIMBIX_HEADER_OPTION_2:
    case NIMBIX_HEADER_OPTION_3:
    case NIMBIX_HEADER_OPTION_4:
    case NIMBIX_HEADER_OPTION_5:
    case NIMBIX_HEADER_OPTION_6:
    case NIMBIX_HEADER_OPTION_7:
    case NIMBIX_HEADER_OPTION_8:
    case NIMBIX_HEADER_OPTION_9:
    case NIMBIX_HEADER_LANGUAGE:
    case NIMBIX_HEADER_PRODUCT_NAME:
    case NIMBIX_HEADER_EXTRA_JSON:
    case NIMBIX_HEADER_CLIENT_TAG:
    case NIMBIX_UPLOAD_OPTION_TOKEN_SERVER:
    case NIMBIX_UPLOAD_OPTION_UPLOAD_TIMEOUT:
    case NIMBIX_UPLOAD_OPTION_TOKEN_TIMEOUT:
    case NIMBIX_UPLOAD_OPTION_MODE:
    case NIMBIX_UPLOAD_OPTION_PACKAGE_DIR:
    case NIMBIX_UPLOAD_OPTION_MACHINE_ID:
    case NIMBIX_UPLOAD_OPTION_APK_NUMBER:
    case NIMBIX_UPLOAD_OPTION_APK_TEXT_1:
    case NIMBIX_UPLOAD_OPTION_APK_TEXT_2:
    case NIMBIX_UPLOAD_OPTION_APK_TEXT_3:
    case NIMBIX_UPLOAD_OPTION_APK_TEXT_4:
    case NIMBIX_UPLOAD_OPTION_DIRECT_URL:
      return 1;
    default:
      return 0;
  }
}

/* Slots and modes are the numbers the exports document. */
typedef char nimbix_header_c_slots[NIMBIX_BASE_URL_QUERY == 0 && NIMBIX_BASE_URL_TOKEN == 1 &&
                                           NIMBIX_BASE_URL_UPLOAD == 2
                                       ? 1
                                       : -1];
typedef char
    nimbix_header_c_modes[NIMBIX_UPLOAD_MODE_APK == 3 && NIMBIX_UPLOAD_MODE_DIRECT == 4 ? 1 : -1];
