// bare_window: the smallest SDL 1.2 program that opens the game's window
// (640 x 480, OpenGL, 8 bits a channel, 32-bit depth buffer, double
// buffered), clears it and swaps once. The yardstick of startup_time.
#include <GL/gl.h>
#include <SDL/SDL.h>

#include <initializer_list>

int main() {
    if (SDL_Init(SDL_INIT_VIDEO) < 0)
        return 1;
    SDL_WM_SetCaption("Vortenhalsko", "");
    for (SDL_GLattr channel : {SDL_GL_RED_SIZE, SDL_GL_GREEN_SIZE, SDL_GL_BLUE_SIZE})
        SDL_GL_SetAttribute(channel, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 32);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    if (!SDL_SetVideoMode(640, 480, 32, SDL_OPENGL))
        return 1;
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    SDL_GL_SwapBuffers();
    SDL_Quit();
    return 0;
}
