// 2D drawing over the 3D scene: images read from the data archive become
// OpenGL textures (IMAGE), drawn as screen-space quads between begin2D and
// end2D. Pixel coordinates of the window, origin top left, y down; colours
// are four floats in 0..1.
//
// Textures exist only while the OpenGL context that made them does: after a
// full-screen switch call loadImages() again (the old names are not deleted).
// Main thread only; everything but the surface loaders needs the window.
#pragma once

#include <GL/gl.h>
#include <SDL/SDL.h>

class CFLArchive;

// One drawable picture. The texture is padded to power-of-two sides and only
// its top-left width x height pixels carry the picture.
struct IMAGE {
    GLuint texture = 0;    // 0 when no texture could be made (draws untextured)
    float u0 = 0, v0 = 0;  // top-left texture coordinates, always 0, 0
    float u1 = 0, v1 = 0;  // bottom-right: width / padded width, height / padded height
    int width = 0;         // size drawn on screen, pixels
    int height = 0;
};

// Indices into gImages.
enum ImageIndex {
    IMG_LOGO_SMALL = 0,
    IMG_LOGO,
    IMG_BODY,
    IMG_CAMERA,
    IMG_SQUAREBUTTON,
    IMG_SLIMBUTTON,
    IMG_BIGBUTTON,
    IMG_CIRCLE,
    IMG_MUSIC,
    IMG_SOUND,
    IMG_HISCOREFIELD,
    IMG_SPLASH11,
    IMG_SPLASH21,
    IMG_SPLASH31,
    IMG_SPLASH12,
    IMG_SPLASH22,
    IMG_SPLASH32,
    IMG_MUSIC_OFF,
    IMG_SOUND_OFF,
    IMG_COUNT
};

// The game's interface images, filled by loadImages.
extern IMAGE gImages[IMG_COUNT];
// Archive file of each gImages entry ("data/ruuk.png", ...).
extern const char* const kImageFiles[IMG_COUNT];

// Decodes a PNG, JPEG or BMP file (gui/ImageDecode.h) read whole from the
// archive, or from disk when archive is null. Returns a new surface (caller
// frees it with SDL_FreeSurface) or null when missing or undecodable.
SDL_Surface* loadSurface(const char* path, CFLArchive* archive);
// The same for a BMP file, decoded by SDL itself (the window icon).
SDL_Surface* loadBitmapSurface(const char* path, CFLArchive* archive);

// Makes a texture of the whole surface, or of rect when given, staged into a
// power-of-two RGBA image; fills image's texture coordinates (not its width
// and height, nor its texture field). Returns the texture name, 0 on failure.
GLuint makeTexture(SDL_Surface* surface, IMAGE& image, const SDL_Rect* rect = nullptr);

// (Re)loads all entries of gImages from gArchive; a missing or undecodable
// image ends the program with status 1.
void loadImages();

// The size of the picture 2D drawing covers, in pixels: set by the window
// layer when the window is larger than the picture it shows (a scaled
// window); 0 x 0 means the video surface's size.
void setScreenSize2D(int width, int height);
// The picture's size: the size set above, else the video surface's, else the
// current viewport's.
void screenSize2D(int* width, int* height);

// Bracket all 2D drawing of a frame: pixel projection of the picture, depth test and culling off, texturing and alpha
// blending on. Lighting and fog are left as they are.
void begin2D();
void end2D();

// Draws image with its top-left corner at (x, y), tinted by (r, g, b, a),
// alpha-blended / additively blended.
void drawImage(const IMAGE& image, int x, int y, float r, float g, float b, float a);
void drawImageAdditive(const IMAGE& image, int x, int y, float r, float g, float b, float a);
