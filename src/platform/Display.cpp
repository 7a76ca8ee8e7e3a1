// How the picture reaches the screen: the window's video mode, the integer
// scale, the desktop full screen, and the offscreen target that lets the game
// draw its fixed layout at any size. The game always draws logicalW x
// logicalH pixels; when the window is larger, the frame goes into an
// offscreen target of that size and is then stretched into the window with
// nearest-neighbour filtering, so bitmap fonts stay crisp.

#include "platform/PlatformState.h"

#include "report/Report.h"

#include <GL/glext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using platform::gState;

namespace {

constexpr int kMaxScale = 16;

// Colour depth and depth-buffer bits, tried in this order until one works.
constexpr int kVideoModes[][2] = {
    {32, 32}, {16, 32}, {32, 16}, {16, 16}, {32, 32}, {16, 32}, {32, 16}, {16, 16}, {8, 32}, {8, 16},
};

// Framebuffer-object entry points, looked up at run time: the OpenGL 1.x
// headers the game builds against do not declare them.
struct FramebufferApi {
    PFNGLGENFRAMEBUFFERSEXTPROC genFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFEREXTPROC bindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DEXTPROC framebufferTexture2D = nullptr;
    PFNGLGENRENDERBUFFERSEXTPROC genRenderbuffers = nullptr;
    PFNGLBINDRENDERBUFFEREXTPROC bindRenderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEEXTPROC renderbufferStorage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFEREXTPROC framebufferRenderbuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC checkFramebufferStatus = nullptr;
} gFbo;

template <typename T>
void lookUp(T& fn, const char* name) {
    fn = reinterpret_cast<T>(SDL_GL_GetProcAddress(name));
}

bool framebufferApiPresent() {
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!extensions || !std::strstr(extensions, "GL_EXT_framebuffer_object"))
        return false;
    lookUp(gFbo.genFramebuffers, "glGenFramebuffersEXT");
    lookUp(gFbo.bindFramebuffer, "glBindFramebufferEXT");
    lookUp(gFbo.framebufferTexture2D, "glFramebufferTexture2DEXT");
    lookUp(gFbo.genRenderbuffers, "glGenRenderbuffersEXT");
    lookUp(gFbo.bindRenderbuffer, "glBindRenderbufferEXT");
    lookUp(gFbo.renderbufferStorage, "glRenderbufferStorageEXT");
    lookUp(gFbo.framebufferRenderbuffer, "glFramebufferRenderbufferEXT");
    lookUp(gFbo.checkFramebufferStatus, "glCheckFramebufferStatusEXT");
    return gFbo.genFramebuffers && gFbo.bindFramebuffer && gFbo.framebufferTexture2D && gFbo.genRenderbuffers &&
           gFbo.bindRenderbuffer && gFbo.renderbufferStorage && gFbo.framebufferRenderbuffer &&
           gFbo.checkFramebufferStatus;
}

int powerOfTwoAtLeast(int n) {
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

bool scaling() {
    return gState.width != gState.logicalW || gState.height != gState.logicalH;
}

// Makes the offscreen target for the current context: a framebuffer object
// where the driver has them, otherwise the back buffer's corner is copied
// into a texture after the frame.
void makeTarget() {
    gState.targetTexW = powerOfTwoAtLeast(gState.logicalW);
    gState.targetTexH = powerOfTwoAtLeast(gState.logicalH);
    glGenTextures(1, &gState.targetTexture);
    glBindTexture(GL_TEXTURE_2D, gState.targetTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, gState.targetTexW, gState.targetTexH, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);

    gState.targetKind = 2;
    if (!framebufferApiPresent())
        return;
    gFbo.genFramebuffers(1, &gState.targetFramebuffer);
    gFbo.bindFramebuffer(GL_FRAMEBUFFER_EXT, gState.targetFramebuffer);
    gFbo.framebufferTexture2D(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, gState.targetTexture, 0);
    gFbo.genRenderbuffers(1, &gState.targetDepth);
    gFbo.bindRenderbuffer(GL_RENDERBUFFER_EXT, gState.targetDepth);
    gFbo.renderbufferStorage(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT24, gState.targetTexW, gState.targetTexH);
    gFbo.framebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, gState.targetDepth);
    if (gFbo.checkFramebufferStatus(GL_FRAMEBUFFER_EXT) == GL_FRAMEBUFFER_COMPLETE_EXT)
        gState.targetKind = 1;
    gFbo.bindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
}

void forgetTarget() {
    // The names died with the old context; nothing to delete.
    gState.targetFramebuffer = 0;
    gState.targetTexture = 0;
    gState.targetDepth = 0;
    gState.targetKind = 0;
}

// Largest scale whose window fits on the desktop (at least 1).
int largestScale() {
    if (gState.desktopW <= 0 || gState.desktopH <= 0 || gState.logicalW <= 0 || gState.logicalH <= 0)
        return kMaxScale;
    const int s = std::min(gState.desktopW / gState.logicalW, gState.desktopH / gState.logicalH);
    return std::clamp(s, 1, kMaxScale);
}

// The picture's place: the whole window at an integer scale, or the largest
// rectangle of the picture's aspect that the desktop holds, centred.
void placePicture() {
    const int w = gState.width, h = gState.height;
    const int lw = std::max(gState.logicalW, 1), lh = std::max(gState.logicalH, 1);
    if (!gState.desktopFullScreen) {
        gState.pictureX = gState.pictureY = 0;
        gState.pictureW = w;
        gState.pictureH = h;
        return;
    }
    if (long(w) * lh <= long(h) * lw) {  // narrower than the picture: bars above and below
        gState.pictureW = w;
        gState.pictureH = int(long(w) * lh / lw);
    } else {
        gState.pictureH = h;
        gState.pictureW = int(long(h) * lw / lh);
    }
    gState.pictureX = (w - gState.pictureW) / 2;
    gState.pictureY = (h - gState.pictureH) / 2;
}

SDL_Surface* trySetMode(int width, int height, int colourBits, int depthBits, Uint32 flags) {
    const int channelBits = (colourBits == 8 || colourBits == 15 || colourBits == 16) ? 5 : 8;
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, channelBits);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, channelBits);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, channelBits);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, depthBits);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Swap once per vertical blank, so the frame loop runs at the display's
    // rate instead of spinning a core; a driver without the control ignores
    // it and the loop runs as before.
    SDL_GL_SetAttribute(SDL_GL_SWAP_CONTROL, 1);
    SDL_Surface* screen = SDL_SetVideoMode(width, height, colourBits, flags);
    if (screen) {
        gState.width = width;
        gState.height = height;
        gState.colourBits = colourBits;
        gState.depthBits = depthBits;
        gState.videoFlags = flags;
    }
    return screen;
}

// The window for the current choices: tries the remembered colour and depth
// first, then the whole list.
SDL_Surface* setModeForChoices() {
    int width = gState.logicalW * gState.scale;
    int height = gState.logicalH * gState.scale;
    Uint32 flags = SDL_OPENGL;
    if (gState.desktopFullScreen && gState.desktopW > 0 && gState.desktopH > 0) {
        // The desktop's own size: a full-screen mode that changes nothing on the display.
        width = gState.desktopW;
        height = gState.desktopH;
        flags |= SDL_FULLSCREEN;
    } else if (gState.modeFullScreen) {
        flags |= SDL_FULLSCREEN;
    }
    SDL_Surface* screen = nullptr;
    if (gState.colourBits > 0)
        screen = trySetMode(width, height, gState.colourBits, gState.depthBits, flags);
    for (const auto& mode : kVideoModes) {
        if (screen)
            break;
        screen = trySetMode(width, height, mode[0], mode[1], flags);
    }
    return screen;
}

void announceNewContext(dsFunctions* functions) {
    platform::forgetDisplayLists();
    forgetTarget();
    placePicture();
    if (functions && functions->command) {
        SDL_Event event;
        std::memset(&event, 0, sizeof event);
        event.type = SDL_USEREVENT;
        event.user.code = 1;
        functions->command(&event);
    }
}

}  // namespace

namespace platform {

void queryDesktop() {
    // Before the first mode set SDL reports the desktop's own mode.
    if (gState.desktopW > 0)
        return;
    const SDL_VideoInfo* info = SDL_GetVideoInfo();
    if (info && info->current_w > 0 && info->current_h > 0) {
        gState.desktopW = info->current_w;
        gState.desktopH = info->current_h;
    }
}

bool openVideoMode() {
    gState.scale = std::clamp(gState.scale, 1, kMaxScale);
    const int fits = largestScale();
    if (gState.scale > fits) {
        dsReport("Window", "A %dx%d window (scale %d) does not fit the %dx%d desktop; using scale %d.",
                 gState.logicalW * gState.scale, gState.logicalH * gState.scale, gState.scale, gState.desktopW,
                 gState.desktopH, fits);
        gState.scale = fits;
    }
    gState.screen = setModeForChoices();
    if (!gState.screen && (gState.scale != 1 || gState.desktopFullScreen || gState.modeFullScreen)) {
        dsReport("Window", "Cannot open the %s (%s); opening a plain window.",
                 gState.desktopFullScreen ? "desktop full screen" : "scaled window", SDL_GetError());
        gState.scale = 1;
        gState.desktopFullScreen = 0;
        gState.modeFullScreen = 0;
        gState.screen = setModeForChoices();
    }
    forgetTarget();
    placePicture();
    return gState.screen != nullptr;
}

void reopenVideoMode(dsFunctions* functions) {
    if (!openVideoMode()) {
        const std::string error = SDL_GetError();
        SDL_Quit();
        fatalError("SDL GL Video Mode Initialization Error", "%s", error.c_str());
    }
    announceNewContext(functions);
}

void changeScale(dsFunctions* functions, int step) {
    const int wanted = std::clamp(gState.scale + step, 1, largestScale());
    if (wanted == gState.scale)
        return;
    gState.scale = wanted;
    // In desktop full screen the picture already fills the screen; the new
    // scale waits for the return to the window.
    if (gState.desktopFullScreen) {
        if (functions && functions->command) {
            SDL_Event event;
            std::memset(&event, 0, sizeof event);
            event.type = SDL_USEREVENT;
            event.user.code = 3;  // display choices changed, context kept
            functions->command(&event);
        }
        return;
    }
    reopenVideoMode(functions);
}

void toggleDesktopFullScreen(dsFunctions* functions) {
    gState.desktopFullScreen = !gState.desktopFullScreen;
    gState.modeFullScreen = 0;
    reopenVideoMode(functions);
}

void toggleModeFullScreen(dsFunctions* functions) {
    if (gState.desktopFullScreen) {
        gState.desktopFullScreen = 0;
        gState.modeFullScreen = 1;
    } else {
        gState.modeFullScreen = !gState.modeFullScreen;
    }
    reopenVideoMode(functions);
}

void beginPicture() {
    if (!scaling())
        return;
    if (!gState.targetKind)
        makeTarget();
    if (gState.targetKind == 1)
        gFbo.bindFramebuffer(GL_FRAMEBUFFER_EXT, gState.targetFramebuffer);
}

void presentPicture() {
    if (!scaling() || !gState.targetKind)
        return;
    if (gState.targetKind == 1)
        gFbo.bindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    // Not the colour-buffer group: it holds the draw buffer, and restoring
    // the target's draw buffer onto the window is an error. The frame sets
    // its clear colour and blending itself.
    glPushAttrib(GL_ENABLE_BIT | GL_TEXTURE_BIT | GL_VIEWPORT_BIT | GL_CURRENT_BIT | GL_TRANSFORM_BIT | GL_SCISSOR_BIT |
                 GL_FOG_BIT | GL_LIGHTING_BIT | GL_DEPTH_BUFFER_BIT);
    glBindTexture(GL_TEXTURE_2D, gState.targetTexture);
    if (gState.targetKind == 2)
        glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, std::min(gState.logicalW, gState.width),
                            std::min(gState.logicalH, gState.height));
    glDisable(GL_LIGHTING);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_FOG);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_ALPHA_TEST);
    glEnable(GL_TEXTURE_2D);
    glViewport(0, 0, gState.width, gState.height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, gState.width, gState.height, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_TEXTURE);
    glPushMatrix();
    glLoadIdentity();
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glColor4f(1, 1, 1, 1);

    // The texture's row 0 is the picture's bottom row.
    const float u1 = float(gState.logicalW) / float(gState.targetTexW);
    const float v1 = float(gState.logicalH) / float(gState.targetTexH);
    const int x0 = gState.pictureX, y0 = gState.pictureY;
    const int x1 = x0 + gState.pictureW, y1 = y0 + gState.pictureH;
    glBegin(GL_TRIANGLE_STRIP);
    glTexCoord2f(0, v1);
    glVertex2i(x0, y0);
    glTexCoord2f(u1, v1);
    glVertex2i(x1, y0);
    glTexCoord2f(0, 0);
    glVertex2i(x0, y1);
    glTexCoord2f(u1, 0);
    glVertex2i(x1, y1);
    glEnd();

    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}

void windowToPicture(int& x, int& y) {
    if (!scaling() || gState.pictureW <= 0 || gState.pictureH <= 0)
        return;
    const long px = (long(x) - gState.pictureX) * gState.logicalW / gState.pictureW;
    const long py = (long(y) - gState.pictureY) * gState.logicalH / gState.pictureH;
    x = int(std::clamp(px, 0L, long(gState.logicalW - 1)));
    y = int(std::clamp(py, 0L, long(gState.logicalH - 1)));
}

}  // namespace platform

void dsSetDisplay(int scale, int desktopFullScreen) {
    gState.scale = std::clamp(scale, 1, kMaxScale);
    gState.desktopFullScreen = desktopFullScreen ? 1 : 0;
    if (gState.runState != 0 && gState.screen) {
        gState.modeFullScreen = 0;
        platform::reopenVideoMode(gState.functions);
    }
}

int dsGetScale() {
    return gState.scale;
}

int dsIsDesktopFullScreen() {
    return gState.desktopFullScreen;
}

void dsGetWindowPicture(int* x, int* y, int* width, int* height) {
    if (x)
        *x = gState.pictureX;
    if (y)
        *y = gState.pictureY;
    if (width)
        *width = gState.pictureW;
    if (height)
        *height = gState.pictureH;
}
