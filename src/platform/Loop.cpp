// The window, the frame loop, input dispatch and the layer's messages.

#include "platform/PlatformState.h"

#include "report/Report.h"
#include "archive/Archive.h"
#include "gui/Images.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace platform {
State gState;
}

using platform::gState;

namespace {

// The built-in mouse cursor: an upward arrowhead, hot spot at its tip. The
// header and colour lines document the picture and are not read. In the rows
// 'X' is black, '.' white, '*' inverted and a blank transparent.
const char* const kArrowCursor[] = {
    "    32    32        3            1",
    "X c #000000",
    ". c #ffffff",
    "  c None",
    "               X                ",
    "              X.X               ",
    "              X.X               ",
    "             X...X              ",
    "             X...X              ",
    "            X.....X             ",
    "            X.....X             ",
    "           X.......X            ",
    "           X.......X            ",
    "          X.........X           ",
    "          X.........X           ",
    "         X...........X          ",
    "         X....XXX....X          ",
    "        X...XX   XX...X         ",
    "        X..X       X..X         ",
    "        X.X         X.X         ",
    "         X           X          ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "                                ",
    "15,0",
};
constexpr int kCursorSize = 32;
constexpr int kCursorFirstRow = 4;
constexpr int kCursorHotSpotLine = kCursorFirstRow + kCursorSize;

void installCursor() {
    Uint8 data[kCursorSize * kCursorSize / 8] = {};
    Uint8 mask[kCursorSize * kCursorSize / 8] = {};
    for (int row = 0; row < kCursorSize; ++row) {
        const char* line = kArrowCursor[kCursorFirstRow + row];
        for (int col = 0; col < kCursorSize; ++col) {
            const int byte = row * kCursorSize / 8 + col / 8;
            const Uint8 bit = Uint8(0x80 >> (col % 8));
            switch (line[col]) {
            case 'X':
                data[byte] |= bit;
                mask[byte] |= bit;
                break;
            case '.':
                mask[byte] |= bit;
                break;
            case '*':
                data[byte] |= bit;
                break;
            default:
                break;
            }
        }
    }
    int hotX = 0, hotY = 0;
    sscanf(kArrowCursor[kCursorHotSpotLine], "%d,%d", &hotX, &hotY);
    SDL_Cursor* cursor = SDL_CreateCursor(data, mask, kCursorSize, kCursorSize, hotX, hotY);
    SDL_SetCursor(cursor);
    if (gState.cursor)
        SDL_FreeCursor(gState.cursor);
    gState.cursor = cursor;
}

void createWindow(int width, int height) {
    gState.width = width;
    gState.height = height;
    if (width <= 0 || height <= 0)
        dsReport("Window Initialization Error", "Invalid width or height (%d, %d)!", width, height);

    if (SDL_Init(SDL_INIT_VIDEO) < 0)
        fatalError("SDL Initialization Error", "%s", SDL_GetError());
    SDL_WM_SetCaption("Vortenhalsko", "");

    // The icon comes from the game's archive; without one (tools, tests)
    // the window keeps the default icon.
    if (gArchive) {
        if (SDL_Surface* icon = loadBitmapSurface("data/icon.bmp", gArchive)) {
            SDL_WM_SetIcon(icon, nullptr);
            SDL_FreeSurface(icon);
        }
    }

    // The window opens as the player last left it: scaled, or across the
    // desktop (a plain 1x window unless those were chosen).
    gState.logicalW = width;
    gState.logicalH = height;
    gState.colourBits = 0;
    platform::queryDesktop();
    if (!platform::openVideoMode()) {
        const std::string error = SDL_GetError();
        SDL_Quit();
        fatalError("SDL GL Video Mode Initialization Error", "%s", error.c_str());
    }
    setScreenSize2D(width, height);
    SDL_EnableKeyRepeat(250, 30);
    // A new context starts without display lists, whatever an earlier
    // window left behind.
    platform::forgetDisplayLists();

    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glFlush();
    SDL_GL_SwapBuffers();

    installCursor();
}

// Frame pacing. SDL 1.2 cannot tell the display's rate; 60 a second is what
// nearly every display shows, and drawing more often only heats the machine.
using PaceClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
constexpr double kDisplayHz = 60;
// Above this a wait is long: it is cut short by input, looked for this often.
constexpr double kLongWaitMs = 1000 / kDisplayHz;
constexpr double kInputPollMs = 4;

bool inputPending() {
    SDL_PumpEvents();
    SDL_Event event;
    return SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_ALLEVENTS) > 0;
}

// Waits until the next frame is due: a display period after the frame that
// began at frameStart, or the game's longer interval. Returns when the next
// frame begins; frames keep a steady rhythm as long as each takes less than
// its period, and start at once when one took longer.
PaceClock::time_point waitForNextFrame(PaceClock::time_point frameStart) {
    const double interval = std::max(1000 / kDisplayHz, double(gState.frameInterval));
    const PaceClock::time_point due = frameStart + std::chrono::duration_cast<PaceClock::duration>(Millis(interval));
    const bool longWait = interval > kLongWaitMs;
    for (;;) {
        const PaceClock::time_point now = PaceClock::now();
        if (now >= due)
            return Millis(now - due).count() < interval ? due : now;
        if (longWait && inputPending())
            return now;
        Millis left = due - now;
        if (longWait)
            left = std::min(left, Millis(kInputPollMs));
        std::this_thread::sleep_for(left);
    }
}

void command(dsFunctions* functions, SDL_Event* event) {
    if (functions->command)
        functions->command(event);
}

// Handles one event; answers true when the program is to quit.
bool dispatch(dsFunctions* functions, SDL_Event* event) {
    switch (event->type) {
    case SDL_KEYDOWN: {
        const SDLKey key = event->key.keysym.sym;
        const SDLMod mod = event->key.keysym.mod;
        if (key == SDLK_ESCAPE)
            return true;
        if (key == SDLK_RETURN && (mod & KMOD_ALT)) {
            platform::toggleModeFullScreen(functions);
            return false;
        }
        if (key == SDLK_F11) {
            platform::toggleDesktopFullScreen(functions);
            return false;
        }
        command(functions, event);
        if (mod & KMOD_CTRL) {
            // SDL 1.2 reports letter keys by their lower-case symbol; the
            // upper-case checks matter only for remapped layouts.
            switch (int(key)) {
            case 'P':
            case 'p':
                if (gState.paused)
                    gState.singleStep = 1;
                break;
            case 'V':
            case 'v': {
                const platform::Camera& c = gState.camera;
                printf("Viewpoint = (%.4f,%.4f,%.4f,%.4f,%.4f,%.4f)\n", c.xyz[0], c.xyz[1], c.xyz[2], c.hpr[0],
                       c.hpr[1], c.hpr[2]);
                break;
            }
            case 'X':
            case 'x':
                gState.running = 0;
                break;
            case 'f':
                gState.fog = !gState.fog;
                break;
            case SDLK_EQUALS:
            case SDLK_PLUS:
            case SDLK_KP_PLUS:
                platform::changeScale(functions, +1);
                break;
            case SDLK_MINUS:
            case SDLK_KP_MINUS:
                platform::changeScale(functions, -1);
                break;
            default:
                break;
            }
        } else if (key == SDLK_m) {
            gState.cameraDragKey = 1;
        }
        return false;
    }
    case SDL_KEYUP:
        command(functions, event);
        if (event->key.keysym.sym == SDLK_m)
            gState.cameraDragKey = 0;
        return false;
    case SDL_MOUSEMOTION: {
        // The game sees positions in its own picture, whatever the scale.
        int px = event->motion.x, py = event->motion.y;
        platform::windowToPicture(px, py);
        event->motion.x = Uint16(px);
        event->motion.y = Uint16(py);
        if (gState.width != gState.logicalW && gState.pictureW > 0) {
            event->motion.xrel = Sint16(event->motion.xrel * gState.logicalW / gState.pictureW);
            event->motion.yrel = Sint16(event->motion.yrel * gState.logicalH / gState.pictureH);
        }
        command(functions, event);
        if (gState.mouseButtons && gState.cameraDragKey) {
            const int x = event->motion.x, y = event->motion.y;
            platform::moveCamera(gState.mouseButtons, x - gState.lastX, y - gState.lastY);
            gState.lastX = x;
            gState.lastY = y;
        }
        return false;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        int x = event->button.x, y = event->button.y;
        platform::windowToPicture(x, y);
        event->button.x = Uint16(x);
        event->button.y = Uint16(y);
        const int button = event->button.button;
        if (button >= 1 && button <= 5) {
            const int bit = 1 << (button - 1);
            if (event->type == SDL_MOUSEBUTTONDOWN)
                gState.mouseButtons |= bit;
            else
                gState.mouseButtons &= ~bit;
        }
        gState.lastX = event->button.x;
        gState.lastY = event->button.y;
        command(functions, event);
        return false;
    }
    case SDL_JOYAXISMOTION:
    case SDL_JOYBALLMOTION:
    case SDL_JOYHATMOTION:
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
        command(functions, event);
        return false;
    case SDL_QUIT:
        return true;
    default:
        return false;
    }
}

void runWindow(int width, int height, dsFunctions* functions, int initialPause) {
    gState.paused = initialPause;
    gState.functions = functions;
    createWindow(width, height);
    platform::openGamepad();
    // Set before the start callback, which may turn it off for the first frame.
    gState.backdrop = 1;
    if (functions->start)
        functions->start();

    gState.running = 1;
    gState.frameInterval = 0;
    PaceClock::time_point frameStart = PaceClock::now();
    while (gState.running) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (dispatch(functions, &event))
                gState.running = 0;
        }
        platform::pollGamepad(functions);
        platform::beginPicture();
        platform::drawFrame(width, height, functions, (gState.paused && !gState.singleStep) ? 1 : 0);
        platform::presentPicture();
        gState.singleStep = 0;

        glFlush();
        SDL_GL_SwapBuffers();

        const GLenum error = glGetError();
        if (error != GL_NO_ERROR)
            dsReport("SDL OpenGL Error", "Error number: %d", int(error));
        const char* sdlError = SDL_GetError();
        if (sdlError && sdlError[0]) {
            dsReport("SDL Error", "%s", sdlError);
            SDL_ClearError();
        }
        if (gState.running)
            frameStart = waitForNextFrame(frameStart);
    }

    if (functions->stop)
        functions->stop();
    platform::closeGamepad();
    gState.functions = nullptr;
    // The cursor belongs to the video subsystem and goes with it.
    if (gState.cursor) {
        SDL_FreeCursor(gState.cursor);
        gState.cursor = nullptr;
    }
    SDL_Quit();
    gState.screen = nullptr;
    setScreenSize2D(0, 0);
}

}  // namespace

const char* dsConnectDisplay() {
    static std::string why;
    const char* driver = getenv("SDL_VIDEODRIVER");
    if (!driver || !*driver) {
        setenv("SDL_VIDEODRIVER", "x11", 1);
        driver = "x11";
    }
    const char* display = getenv("DISPLAY");
    if (strcmp(driver, "x11") == 0 && (!display || !*display)) {
        why = "There is no display to open the game's window on: DISPLAY is not set. Start the game from a "
              "desktop session, or set DISPLAY to a running X server (such as DISPLAY=:0).";
        return why.c_str();
    }
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        why = std::string("Cannot open the display") +
              (display && *display ? std::string(" DISPLAY=") + display : std::string()) + " for the game's window (" +
              SDL_GetError() + "). Is an X server running there, and may this user use it?";
        return why.c_str();
    }
    return nullptr;
}

void dsSimulationLoop(int argc, char** argv, int width, int height, dsFunctions* functions) {
    if (gState.runState != 0)
        dsFail("dsSimulationLoop() called more than once");
    gState.runState = 1;

    // One run of the game calls the loop once; should a program call it again
    // (tools, tests), each run starts from the documented switches.
    gState.shadows = gState.requestedShadows;
    gState.fog = 1;
    gState.cameraDragKey = 0;
    gState.mouseButtons = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-noshadow") == 0 || strcmp(argv[i], "-noshadows") == 0)
            gState.shadows = 0;
    }
    if (functions->version > 2)
        dsInternalFailure("bad version number in dsFunctions structure");

    platform::resetCamera();
    runWindow(width, height, functions, 0);
    gState.runState = 0;
}

void dsSetShadows(int on) {
    gState.requestedShadows = on ? 1 : 0;
    if (gState.runState != 0)
        gState.shadows = gState.requestedShadows;
}

int dsShadowsShown() {
    return gState.shadows;
}

void dsSetFrameInterval(int ms) {
    gState.frameInterval = std::clamp(ms, 0, 1000);
}

void dsSetBackdrop(int shown) {
    gState.backdrop = shown ? 1 : 0;
}

void dsSetPaused(int paused) {
    gState.paused = paused;
    gState.singleStep = 0;
}

int dsIsPaused() {
    return gState.paused;
}

void dsReport(const char* title, const char* format, ...) {
    va_list args;
    va_start(args, format);
    reportErrorV(title, format, args);
    va_end(args);
}

void dsFail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fatalErrorV("Error", format, args);
}

void dsInternalFailure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    reportErrorV("Internal Error", format, args);
    va_end(args);
    abort();
}
