/* A CLAP file built before the interface's 1.0: its entry must not be initialised. */
#include "plugins/host/clap_abi.h"

#include <stdio.h>
#include <stdlib.h>

static bool old_init(const char* path) {
    (void)path;
    const char* log = getenv("BNK_TEST_CLAP_LOG");
    FILE* f = log ? fopen(log, "a") : NULL;
    if (f) {
        fputs("old entry_init\n", f);
        fclose(f);
    }
    return true;
}
static void old_deinit(void) {}
static const void* old_factory(const char* id) {
    (void)id;
    return NULL;
}

/* Built a second time without the entry point's name, as a library that is no CLAP file. */
#ifdef BNK_TEST_NO_ENTRY
#define clap_entry bnk_not_an_entry
#endif

__attribute__((visibility("default"))) const bnk_clap_plugin_entry clap_entry = {{0, 3, 0}, old_init, old_deinit,
                                                                                  old_factory};
