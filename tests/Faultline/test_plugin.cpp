// Loaded and unloaded by the image tracker's tests.
extern "C" int faultline_test_plugin_answer()
{
    return 42;
}
