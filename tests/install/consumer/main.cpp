// A minimal host built against the installed package: opens a host home, loads the
// installed libkpellix.so, creates and starts its manager (no project is served, the
// master switch is empty) and deletes it again.
#include <applib/kcoreapplication.h>
#include <kpellix/kpellixmanager.h>

#include <dlfcn.h>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    applib::KCoreApplication app(argc, argv, QString::fromLocal8Bit(argv[1]));
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<CreatePellixManagerFn>(dlsym(library, "createPellixManager"));
    auto destroy = reinterpret_cast<DeletePellixManagerFn>(dlsym(library, "deletePellixManager"));
    if (!create || !destroy) {
        return 1;
    }
    KPellixManager* manager = create();
    if (!manager || create() != manager) {
        return 1;
    }
    manager->start();
    destroy();
    std::printf("consumer ran against the installed package\n");
    return 0;
}
