// The gamepad: SDL 1.2's joystick interface, with hot-plugging added. SDL
// 1.2 lists joysticks only when its joystick subsystem starts and reports no
// arrivals or departures, so the layer restarts the subsystem every couple of
// seconds while no pad is open, and, while one is, restarts it whenever the
// set of joystick device nodes changes (a pad pulled out).

#include "platform/PlatformState.h"

#include <cstring>
#include <dirent.h>
#include <string>

using platform::gState;

namespace {

constexpr Uint32 kScanIntervalMs = 2000;
constexpr int kPadLost = 2;  // user event code: the pad went away

// Joystick device nodes present now (Linux: /dev/input/js* and event*), or -1
// where the folder cannot be read.
int countInputDevices() {
    DIR* dir = opendir("/dev/input");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "js", 2) == 0 || std::strncmp(entry->d_name, "event", 5) == 0)
            ++count;
    }
    closedir(dir);
    return count;
}

void openFirstPad() {
    if (SDL_NumJoysticks() <= 0)
        return;
    gState.pad = SDL_JoystickOpen(0);
    if (gState.pad)
        SDL_JoystickEventState(SDL_ENABLE);
}

// SDL keeps one error text, which the frame loop reports after each frame.
// Looking for pads sets it whenever none is found, which is no error worth
// a report every two seconds; but an error set earlier in the frame (by the
// game, the window or the sound) must still reach the report. This keeps
// that one and drops only what the pad search itself set.
class KeepPendingError {
public:
    KeepPendingError() : mPending(SDL_GetError() ? SDL_GetError() : "") {}
    ~KeepPendingError() {
        SDL_ClearError();
        if (!mPending.empty())
            SDL_SetError("%s", mPending.c_str());
    }
    KeepPendingError(const KeepPendingError&) = delete;
    KeepPendingError& operator=(const KeepPendingError&) = delete;

private:
    std::string mPending;
};

void restartJoysticks() {
    KeepPendingError keep;
    if (gState.pad) {
        SDL_JoystickClose(gState.pad);
        gState.pad = nullptr;
    }
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0)
        openFirstPad();
}

}  // namespace

namespace platform {

void openGamepad() {
    KeepPendingError keep;
    gState.inputDevices = countInputDevices();
    gState.nextPadScan = SDL_GetTicks() + kScanIntervalMs;
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0 && SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0)
        return;
    if (!gState.pad)
        openFirstPad();
}

void pollGamepad(dsFunctions* functions) {
    const Uint32 now = SDL_GetTicks();
    if (Sint32(now - gState.nextPadScan) < 0)
        return;
    gState.nextPadScan = now + kScanIntervalMs;
    const int devices = countInputDevices();
    const bool changed = devices != gState.inputDevices;
    gState.inputDevices = devices;
    if (gState.pad && !changed)
        return;
    const bool hadPad = gState.pad != nullptr;
    restartJoysticks();
    // Whatever the old pad held (a stick pushed, a shoulder button down) is
    // let go; the game hears it as one event.
    if (hadPad && functions && functions->command) {
        SDL_Event event;
        std::memset(&event, 0, sizeof event);
        event.type = SDL_USEREVENT;
        event.user.code = kPadLost;
        functions->command(&event);
    }
}

void closeGamepad() {
    if (gState.pad) {
        SDL_JoystickClose(gState.pad);
        gState.pad = nullptr;
    }
}

}  // namespace platform

const char* dsGamepadName() {
    return gState.pad ? SDL_JoystickName(SDL_JoystickIndex(gState.pad)) : nullptr;
}
