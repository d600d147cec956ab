// A module the loader tests load, look into and unload.
extern "C" __attribute__((visibility("default"))) int NimbixTestModuleAnswer() {
  return 42;
}
