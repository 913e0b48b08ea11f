// libquavora_audio is the whole of quavora_core (linked with --whole-archive);
// the shared library target needs one source of its own.
