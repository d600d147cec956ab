// An OpenSSL provider module for the tests: it offers everything OpenSSL's built-in default
// provider offers except the digests its "refuse" setting names (blank-separated, such as
// "MD5 SHA1"), the way a FIPS configuration refuses MD5. A configuration file that activates
// only this provider makes every fetch of a refused digest fail, while AES and the other
// algorithms keep working.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Refusing {
  OSSL_LIB_CTX* libctx = nullptr;
  OSSL_PROVIDER* base = nullptr;  // the default provider, in a library context of its own
  std::vector<OSSL_ALGORITHM> digests;
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// True when one of the algorithm's colon-separated names is refused.
bool IsRefused(const char* names, const std::vector<std::string>& refused) {
  std::stringstream in(names);
  std::string name;
  while (std::getline(in, name, ':')) {
    for (const std::string& r : refused) {
      if (Upper(name) == r) return true;
    }
  }
  return false;
}

// One load per process. The provider context handed to the algorithms is the default
// provider's own (its algorithms expect theirs), so this module's state lives here.
Refusing* g_refusing = nullptr;

const OSSL_ALGORITHM* Query(void*, int operation_id, int* no_cache) {
  *no_cache = 0;
  if (operation_id == OSSL_OP_DIGEST) return g_refusing->digests.data();
  return OSSL_PROVIDER_query_operation(g_refusing->base, operation_id, no_cache);
}

void Teardown(void*) {
  OSSL_PROVIDER_unload(g_refusing->base);
  OSSL_LIB_CTX_free(g_refusing->libctx);
  delete g_refusing;
  g_refusing = nullptr;
}

const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(Teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(Query)},
    {0, nullptr}};

}  // namespace

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(
    const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
    void** provctx) {
  OSSL_FUNC_core_get_params_fn* get_params = nullptr;
  for (; in->function_id != 0; ++in) {
    if (in->function_id == OSSL_FUNC_CORE_GET_PARAMS) get_params = OSSL_FUNC_core_get_params(in);
  }
  char* setting = nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_ptr("refuse", &setting, 0),
                         OSSL_PARAM_construct_end()};
  if (get_params == nullptr || get_params(handle, params) != 1 || setting == nullptr) return 0;
  std::vector<std::string> refused;
  std::stringstream words(setting);
  for (std::string word; words >> word;) refused.push_back(Upper(word));

  auto* self = new Refusing;
  self->libctx = OSSL_LIB_CTX_new();
  self->base = self->libctx != nullptr ? OSSL_PROVIDER_load(self->libctx, "default") : nullptr;
  if (self->base == nullptr) {
    OSSL_LIB_CTX_free(self->libctx);
    delete self;
    return 0;
  }
  int no_cache = 0;
  const OSSL_ALGORITHM* all = OSSL_PROVIDER_query_operation(self->base, OSSL_OP_DIGEST, &no_cache);
  for (; all != nullptr && all->algorithm_names != nullptr; ++all) {
    if (!IsRefused(all->algorithm_names, refused)) self->digests.push_back(*all);
  }
  self->digests.push_back({nullptr, nullptr, nullptr, nullptr});
  g_refusing = self;
  *out = kDispatch;
  *provctx = OSSL_PROVIDER_get0_provider_ctx(self->base);
  return 1;
}
