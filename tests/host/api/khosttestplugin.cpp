// A tiny module that the loader test opens by name.
extern "C" __attribute__((visibility("default"))) int khostTestPluginAnswer()
{
    return 42;
}
