// Takes the current OpenGL context off the thread and puts it back, so the
// same drawing code can be timed with every GL call returning at once. Kept
// apart because X11's headers clash with our Font class.
#pragma once

struct SavedContext;
// Makes no context current; returns what was current.
SavedContext* releaseContext();
// Makes the saved context current again and frees the record.
void restoreContext(SavedContext* saved);
