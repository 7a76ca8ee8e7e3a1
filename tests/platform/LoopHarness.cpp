/*
 * Connects the dsSimulationLoop callbacks to a test's Harness. runLoop points a file-level pointer
 * at the harness, hands the loop a table of the four callbacks below, and clears the pointer when
 * the loop returns. Each callback records what it saw into the harness before calling the test's
 * optional hook. The push helpers queue SDL events for the loop to read, and pixelAt reads the
 * current GL framebuffer.
 */
#include "LoopHarness.h"

#include <cstring>

namespace looptest {

const double kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

namespace {

// Non-null only during runLoop, and every callback dereferences it, so the callbacks are valid
// only inside that call.
Harness* gHarness = nullptr;
constexpr int kFrameLimit = 300;

void onStart() {
    if (gHarness->start)
        gHarness->start();
}

void onStep(int pause) {
    // Post-increment, so the first step sees frame 0 and frames counts every step.
    const int frame = gHarness->frames++;
    gHarness->pauses.push_back(pause);
    if (gHarness->frame)
        gHarness->frame(frame, pause);
    // Equality fires only once, on the 301st step.
    if (frame == kFrameLimit)
        pushQuit();
}

void onCommand(SDL_Event* event) {
    gHarness->commands.push_back(*event);
    if (gHarness->command)
        gHarness->command(*event);
}

void onStop() {
    gHarness->stopped = true;
}

}  // namespace

void runLoop(Harness& harness, const std::vector<std::string>& args, int width, int height) {
    // argv points into these strings, so storage must outlive the loop call.
    std::vector<std::string> storage = {"looptest"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    // C-style argument lists end with a null pointer.
    argv.push_back(nullptr);

    dsFunctions functions = {2, onStart, onStep, onCommand, onStop, "textures"};
    gHarness = &harness;
    dsSimulationLoop(int(storage.size()), argv.data(), width, height, &functions);
    gHarness = nullptr;
}

Rgb pixelAt(int x, int y) {
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    unsigned char p[3] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL rows count from the bottom: in a 480-high viewport, y = 0 reads row 479. Pack alignment 1
    // keeps the single 3-byte pixel unpadded.
    glReadPixels(x, viewport[3] - 1 - y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2]};
}

void pushKey(SDLKey key, SDLMod mod, bool down) {
    SDL_Event event;
    // Zeroing leaves every field not set below at 0.
    memset(&event, 0, sizeof event);
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = key;
    event.key.keysym.mod = mod;
    SDL_PushEvent(&event);
}

void pushButton(int button, int x, int y, bool down) {
    SDL_Event event;
    memset(&event, 0, sizeof event);
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.button = Uint8(button);
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.button.x = Uint16(x);
    event.button.y = Uint16(y);
    SDL_PushEvent(&event);
}

void pushMotion(int x, int y) {
    SDL_Event event;
    memset(&event, 0, sizeof event);
    event.type = SDL_MOUSEMOTION;
    event.motion.x = Uint16(x);
    event.motion.y = Uint16(y);
    SDL_PushEvent(&event);
}

void pushQuit() {
    SDL_Event event;
    memset(&event, 0, sizeof event);
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

}  // namespace looptest
