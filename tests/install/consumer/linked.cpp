// A host that links libkpellix.so instead of loading it: kpellix::kpellix alone must
// bring the headers, Qt Core and dl. It resolves the entry point both ways and prints
// the package version it was built against.
#include <kpellix/kpellixmanager.h>
#include <kpellix/kpellixversion.h>

#include <dlfcn.h>
#include <QByteArray>
#include <cstdio>

int main()
{
    static_assert(KPELLIX_VERSION >= KPELLIX_VERSION_CHECK(2, 0, 0), "built against kpellix 2");
    const CreatePellixManagerFn linked = &createPellixManager;
    void* self = dlopen(nullptr, RTLD_NOW);
    const void* found = self ? dlsym(self, "createPellixManager") : nullptr;
    if (!found || found != reinterpret_cast<const void*>(linked)) {
        std::fprintf(stderr, "createPellixManager not resolved\n");
        return 1;
    }
    std::printf("linked against kpellix %s\n", QByteArray(KPELLIX_VERSION_STRING).constData());
    return 0;
}
