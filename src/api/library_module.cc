// The shared object's own translation unit. Every export lives in nimbix_core, which the
// shared library links whole; the version script keeps everything but the exports local.
