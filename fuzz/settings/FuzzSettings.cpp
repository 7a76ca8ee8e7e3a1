// Any bytes as a settings file: parsing must not crash, and whatever it
// accepts must read back the same after being written out.
#include "settings/Settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings settings;
    std::string error;
    if (!parseSettings(std::string(reinterpret_cast<const char*>(data), size), settings, error))
        return 0;
    settings.getBool("music", true);
    settings.getInt("scale", 1, 16, 1);
    Settings again;
    if (!parseSettings(settings.serialize(), again, error) || again.serialize() != settings.serialize())
        std::abort();
    return 0;
}
