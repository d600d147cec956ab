/* apk_facts: prints what libNimbix computes locally for each APK given: the manifest SHA-1
 * (MF SHA-1), the signing-certificate fingerprint block and the size of AndroidManifest.xml.
 * No network library and no service are needed.
 *
 *   apk_facts APK...      exit 0 when every APK could be read, 1 otherwise */
#include <nimbix/nimbix.h>
#include <nimbix/version.h>
#include <stdio.h>

#include "example_text.h"

static int print_facts(const char* file) {
  uint8_t sha1[20];
  uint8_t* fingerprint = NULL;
  int32_t fingerprint_length = 0;
  uint8_t* manifest = NULL;
  int32_t manifest_length = 0;
  int32_t i;
  NimbixChar16* path = example_utf16(file);
  if (path == NULL) {
    fprintf(stderr, "apk_facts: %s: the name is not UTF-8\n", file);
    return 0;
  }
  if (CloudQueryCalcFileMfSha1AndFingerprintW(path, sha1, sizeof sha1, &fingerprint,
                                              &fingerprint_length) != 1 ||
      ApkGetApkAndroidManifestData(path, NULL, 0, &manifest, &manifest_length) != 1) {
    fprintf(stderr, "apk_facts: %s: not a readable APK\n", file);
    ApkFreeData(fingerprint);
    free(path);
    return 0;
  }
  printf("%s\n  mf_sha1           ", file);
  for (i = 0; i < 20; ++i) printf("%02x", sha1[i]);
  printf("\n  fingerprint       %d bytes\n  manifest          %d bytes\n", (int)fingerprint_length,
         (int)manifest_length);
  ApkFreeData(fingerprint);
  ApkFreeData(manifest);
  free(path);
  return 1;
}

int main(int argc, char** argv) {
  int i, ok = 1;
  if (argc < 2) {
    fprintf(stderr, "usage: apk_facts APK...   (built against Nimbix %s)\n", NIMBIX_VERSION_STRING);
    return 2;
  }
  for (i = 1; i < argc; ++i) ok &= print_facts(argv[i]);
  return ok ? 0 : 1;
}
