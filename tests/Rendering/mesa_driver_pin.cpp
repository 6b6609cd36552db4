// The leak checker cannot see the static caches of a graphics driver that
// eglTerminate unloads, so it reports their blocks as leaked. Before any test
// runs, bring the driver in once through EGL and pin every loaded DRI driver
// (RTLD_NODELETE) so that it stays mapped until the process ends.
#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int pinDriver(dl_phdr_info* info, std::size_t, void*) {
    const char* name = info->dlpi_name;
    if (name && std::strstr(name, "/dri/") && std::strstr(name, "_dri.so"))
        dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

class PinGraphicsDriver : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
        auto query = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
        auto display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        EGLint count = 0;
        if (!query || !display || !query(0, nullptr, &count) || count < 1) return;
        std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
        query(count, devices.data(), &count);
        EGLDisplay d = display(EGL_PLATFORM_DEVICE_EXT, devices[0], nullptr);
        if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr)) return;
        dl_iterate_phdr(pinDriver, nullptr);
        eglTerminate(d);
        eglReleaseThread();
    }
};

const auto* const kPin = ::testing::AddGlobalTestEnvironment(new PinGraphicsDriver);

}  // namespace
