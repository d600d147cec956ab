/* query_files: asks a cloud verdict service about a few files and prints each verdict.
 *
 *   query_files NETWORK_LIBRARY SERVICE_URL FILE...
 *
 * NETWORK_LIBRARY is the full path of a network library (the libnimbixnet.so that ships with
 * the tools, in LIBDIR/nimbix, or the host's own); SERVICE_URL is the query endpoint, for
 * example http://127.0.0.1:8080/MobiVirusCheck from a local nimbix-cloud. Files ending in .apk
 * are sent as APKs, anything else as a plain file. Exit 0 when the service answered. */
#include <nimbix/nimbix.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "example_text.h"

static int ends_with(const char* text, const char* tail) {
  const size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcmp(text + n - m, tail) == 0;
}

/* Appends an item for file; 0 when the file cannot be described. */
static int add_item(NimbixItemArrayHandle array, const char* file) {
  struct stat st;
  NimbixChar16* path;
  NimbixItemHandle item;
  int32_t high, ok;
  uint32_t low;
  if (stat(file, &st) != 0 || (path = example_utf16(file)) == NULL) return 0;
  item = CloudQueryCreateQueryItem();
  high = (int32_t)((uint64_t)st.st_size >> 32);
  low = (uint32_t)st.st_size;
  ok = item != NULL && CloudQuerySetItemFileInfoFilePathAndSize(item, path, high, low) == 1;
  if (ok && ends_with(file, ".apk")) {
    static const NimbixChar16 kApk[] = {'a', 'p', 'k', 0};
    ok = CloudQuerySetItemFileInfoApkInfo(item, path) == 1 &&
         CloudQuerySetItemFileInfoApkInfoFileType(item, kApk) == 1;
  } else if (ok) {
    ok = CloudQuerySetItemFileInfoTeloInfo(item, path, high, low, NULL, 0, 0) == 1;
  }
  /* The array keeps its own copy of the item. */
  ok = ok && CloudQueryAppendItemArray(array, item) == 1;
  CloudQueryDestroyQueryItem(item);
  free(path);
  return ok;
}

int main(int argc, char** argv) {
  NimbixChar16 *netlib, *url;
  NimbixSessionHandle session;
  NimbixItemArrayHandle array;
  int i, status = 0;
  if (argc < 4) {
    fprintf(stderr, "usage: query_files NETWORK_LIBRARY SERVICE_URL FILE...\n");
    return 2;
  }
  netlib = example_utf16(argv[1]);
  url = example_utf16(argv[2]);
  if (netlib == NULL || url == NULL || InitTavrixNetBaseDll(netlib) != 1) {
    fprintf(stderr, "query_files: cannot load the network library %s\n", argv[1]);
    return 1;
  }
  session = CloudQueryCreate();
  array = CloudQueryCreateItemArray();
  if (session == NULL || array == NULL || CloudQuerySetCloudServer(session, url) != 1) {
    fprintf(stderr, "query_files: cannot set up the query\n");
    return 1;
  }
  for (i = 3; i < argc; ++i) {
    if (!add_item(array, argv[i])) {
      fprintf(stderr, "query_files: %s: cannot be queried\n", argv[i]);
      return 1;
    }
  }
  if (CloudQueryNetQuery(session, array, 10000) < 0) {
    fprintf(stderr, "query_files: no usable answer from %s\n", argv[2]);
    status = 1;
  } else if (CloudQueryGetQueryError(session) != 0) {
    fprintf(stderr, "query_files: the service reported error %d\n",
            (int)CloudQueryGetQueryError(session));
    status = 1;
  } else {
    for (i = 0; i < CloudQueryGetItemArraySize(array); ++i) {
      NimbixItemHandle item = CloudQueryGetItemHandleFromItemArray(array, i);
      NimbixChar16 name16[256];
      char name[1024];
      int32_t level = 0, sub_level = 0, length = 0;
      CloudQueryGetItemFileInfoNetLevel(item, &level, &sub_level);
      if (CloudQueryGetItemFileInfoTrojanName(item, name16, 256, &length) != 1) length = 0;
      example_utf8(name16, length, name, sizeof name);
      printf("%s\tlevel %d.%d\t%s\n", argv[i + 3], (int)level, (int)sub_level,
             length > 0 ? name : "-");
    }
  }
  CloudQueryDestroyItemArray(array);
  CloudQueryDestroy(session);
  free(netlib);
  free(url);
  return status;
}
