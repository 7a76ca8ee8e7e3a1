/*
 * Records the thread's current GLX display, drawable and context, unbinds them, and later binds
 * that same record again and frees it.
 */
#include "ContextSwitch.h"

#include <GL/glx.h>

struct SavedContext {
    Display* display;
    GLXDrawable drawable;
    GLXContext context;
};

SavedContext* releaseContext() {
    SavedContext* saved = new SavedContext{glXGetCurrentDisplay(), glXGetCurrentDrawable(), glXGetCurrentContext()};
    glXMakeCurrent(saved->display, None, nullptr);
    return saved;
}

void restoreContext(SavedContext* saved) {
    glXMakeCurrent(saved->display, saved->drawable, saved->context);
    // The record is freed here, so each one returned by releaseContext must be passed here exactly
    // once.
    delete saved;
}
