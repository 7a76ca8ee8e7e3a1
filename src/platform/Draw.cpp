// The drawing half of the platform layer: camera, frame set-up, ground and
// fog, and the three lit shapes with their flat shadows.

#include "platform/PlatformState.h"

#include <algorithm>
#include <cmath>
#include <vector>

using platform::gState;

namespace {

constexpr float kPi = 3.14159265358979f;
// The light sits along the direction (-0.5, -1.2, 1), and one pair of numbers drives both LIGHT0's
// position and the shadow projection, so shading and shadows always agree. A point one unit up
// casts its shadow 0.5 further along x and 1.2 further along y.
constexpr float kLightX = -0.5f;
constexpr float kLightY = -1.2f;
constexpr float kGroundColour[3] = {0.5f, 0.45f, 0.4f};
// Shadows are the ground colour darkened to 65%, so they read as shade on the floor rather than as
// a separate colour.
constexpr float kShadowColour[3] = {0.5f * 0.65f, 0.45f * 0.65f, 0.4f * 0.65f};
constexpr float kSkyColour[3] = {0.07f, 0.08f, 0.09f};
constexpr float kGroundExtent = 300;
constexpr float kNear = 0.1f;
constexpr float kFar = 200;
// Half the near-plane size on the window's longer side. At a near distance of 0.1 that gives
// atan(0.8), about 38.7 degrees, either side of centre.
constexpr float kNearHalfExtent = 0.08f;

// Constants of the sphere's shadow ellipse, worked out on first use.
struct SphereShadow {
    // The cached values depend only on the light constants, so they are worked out once and kept
    // for the rest of the run.
    bool ready = false;
    float len1 = 0;
    float scale = 0;
} gSphereShadow;

// drawFrame sets runState to 2, so every render call and dsSetDrawColor fails until the first
// frame has begun.
void requireDrawing() {
    if (gState.runState != 2)
        dsFail("drawing function called outside simulation loop");
}

// Brings an angle into [-180, 180]: 370 becomes 10, -190 becomes 170, 4000 is folded to 40 first,
// and 180 and -180 stay as they are.
float wrapAngle(float a) {
    // Far outside a turn, stepping by 360 no longer changes a float and the
    // loops below would never end; fold such values into one turn first.
    if (std::fabs(a) > 3600)
        a = std::fmod(a, 360.0f);
    while (a > 180)
        a -= 360;
    while (a < -180)
        a += 360;
    return a;
}

// Splits one colour into 30% ambient, 70% diffuse and 20% specular reflectance. White, for
// example, gives an ambient of 0.3 and a diffuse of 0.7.
void setMaterial(float r, float g, float b) {
    const GLfloat ambient[4] = {0.3f * r, 0.3f * g, 0.3f * b, 1};
    const GLfloat diffuse[4] = {0.7f * r, 0.7f * g, 0.7f * b, 1};
    const GLfloat specular[4] = {0.2f * r, 0.2f * g, 0.2f * b, 1};
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, ambient);
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, diffuse);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 5);
}

// Lit drawing in whatever colour dsSetDrawColor last stored.
void drawingMode() {
    glEnable(GL_LIGHTING);
    glDisable(GL_TEXTURE_2D);
    setMaterial(gState.colour[0], gState.colour[1], gState.colour[2]);
}

// Lighting is off, so the plain colour set here is exactly what is drawn.
void shadowMode() {
    glDisable(GL_LIGHTING);
    glDisable(GL_TEXTURE_2D);
    glColor3fv(kShadowColour);
}

// R is a 3x4 row-major rotation whose fourth entries (3, 7, 11) are padding. It is transposed into
// OpenGL's column-major order, with pos as the translation. The matrix is pushed, so every call
// must be matched by a glPopMatrix.
void pushBodyTransform(const float pos[3], const float R[12]) {
    GLfloat m[16];
    m[0] = R[0];
    m[1] = R[4];
    m[2] = R[8];
    m[3] = 0;
    m[4] = R[1];
    m[5] = R[5];
    m[6] = R[9];
    m[7] = 0;
    m[8] = R[2];
    m[9] = R[6];
    m[10] = R[10];
    m[11] = 0;
    m[12] = pos[0];
    m[13] = pos[1];
    m[14] = pos[2];
    m[15] = 1;
    glPushMatrix();
    glMultMatrixf(m);
}

// Flattens every point onto z = 0 along the light: (x + 0.5 z, y + 1.2 z, 0).
void pushShadowTransform() {
    // Starts at all zeros, so m[10] stays 0 and every z collapses onto the floor, while the x and
    // y columns keep their identity entries.
    GLfloat m[16] = {};
    m[0] = 1;
    m[5] = 1;
    m[8] = -kLightX;
    m[9] = -kLightY;
    m[15] = 1;
    glPushMatrix();
    glMultMatrixf(m);
}

// The box is centred on the origin with full side lengths given. The strip wraps the -x, +y, +x
// and -y faces around z and returns to its first pair to close. Under flat shading, the normal set
// before each vertex pair is the one used by the two triangles that end on that pair.
void boxGeometry(const float sides[3]) {
    const float lx = sides[0] * 0.5f, ly = sides[1] * 0.5f, lz = sides[2] * 0.5f;
    glBegin(GL_TRIANGLE_STRIP);
    glNormal3f(-1, 0, 0);
    glVertex3f(-lx, -ly, -lz);
    glVertex3f(-lx, -ly, lz);
    glVertex3f(-lx, ly, -lz);
    glVertex3f(-lx, ly, lz);
    glNormal3f(0, 1, 0);
    glVertex3f(lx, ly, -lz);
    glVertex3f(lx, ly, lz);
    glNormal3f(1, 0, 0);
    glVertex3f(lx, -ly, -lz);
    glVertex3f(lx, -ly, lz);
    glNormal3f(0, -1, 0);
    glVertex3f(-lx, -ly, -lz);
    glVertex3f(-lx, -ly, lz);
    glEnd();

    // The top fan and the bottom fan list their corners in opposite orders, so each is
    // counter-clockwise from outside and survives back-face culling.
    glBegin(GL_TRIANGLE_FAN);
    glNormal3f(0, 0, 1);
    glVertex3f(-lx, -ly, lz);
    glVertex3f(lx, -ly, lz);
    glVertex3f(lx, ly, lz);
    glVertex3f(-lx, ly, lz);
    glEnd();

    glBegin(GL_TRIANGLE_FAN);
    glNormal3f(0, 0, -1);
    glVertex3f(-lx, -ly, -lz);
    glVertex3f(-lx, ly, -lz);
    glVertex3f(lx, ly, -lz);
    glVertex3f(lx, -ly, -lz);
    glEnd();
}

// On the unit sphere a point's position is also its normal. dsRenderSphere scales the mesh, so it
// turns on GL_NORMALIZE to bring the normals back to unit length.
void sphereVertex(const float v[3]) {
    glNormal3fv(v);
    glVertex3fv(v);
}

// Adds the two points and divides by the length, pushing the chord's midpoint out onto the unit
// sphere. Icosahedron edges never join opposite points, so the length is never zero.
void midpointOnSphere(const float a[3], const float b[3], float out[3]) {
    float m[3] = {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    const float len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
    for (int i = 0; i < 3; ++i)
        out[i] = m[i] / len;
}

// The unit sphere: an icosahedron with every face split once into four.
void buildSphereList() {
    // X squared plus Z squared is 1, so all twelve corners already lie on the unit sphere.
    constexpr float X = 0.5257311f;
    constexpr float Z = 0.8506508f;
    static const float vertices[12][3] = {
        {-X, 0, Z}, {X, 0, Z},   {-X, 0, -Z}, {X, 0, -Z}, {0, Z, X},  {0, Z, -X},
        {0, -Z, X}, {0, -Z, -X}, {Z, X, 0},   {-Z, X, 0}, {Z, -X, 0}, {-Z, -X, 0},
    };
    // Each face counter-clockwise as seen from outside.
    static const int faces[20][3] = {
        {0, 1, 4}, {0, 4, 9},  {9, 4, 5},  {4, 8, 5},  {4, 1, 8},  {8, 1, 10}, {8, 10, 3},
        {5, 8, 3}, {5, 3, 2},  {2, 3, 7},  {7, 3, 10}, {7, 10, 6}, {7, 6, 11}, {11, 6, 0},
        {0, 6, 1}, {6, 10, 1}, {9, 11, 0}, {9, 2, 11}, {9, 5, 2},  {7, 11, 2},
    };

    // Built lazily inside the current GL context. forgetDisplayLists zeroes the id when a new
    // window is made, and the next sphere draw then rebuilds the list. The result is 20 faces
    // times 4, which is 80 triangles.
    gState.sphereList = glGenLists(1);
    glNewList(gState.sphereList, GL_COMPILE);
    glBegin(GL_TRIANGLES);
    for (const auto& face : faces) {
        const float* c1 = vertices[face[0]];
        const float* c2 = vertices[face[1]];
        const float* c3 = vertices[face[2]];
        float m12[3], m23[3], m31[3];
        midpointOnSphere(c1, c2, m12);
        midpointOnSphere(c2, c3, m23);
        midpointOnSphere(c3, c1, m31);
        // Three corner triangles, then the middle one (m12, m23, m31), all wound the same way as
        // the parent face.
        sphereVertex(c1);
        sphereVertex(m12);
        sphereVertex(m31);
        sphereVertex(m12);
        sphereVertex(c2);
        sphereVertex(m23);
        sphereVertex(m12);
        sphereVertex(m23);
        sphereVertex(m31);
        sphereVertex(m31);
        sphereVertex(m23);
        sphereVertex(c3);
    }
    glEnd();
    glEndList();
}

// The sphere's shadow: an ellipse on the floor, stretched along the light.
void sphereShadow(float px, float py, float pz, float radius) {
    // A sphere's shadow under parallel light is an ellipse. Across the light it keeps the radius;
    // along the light's horizontal direction it is stretched by |L|/Lz. Here len2 is 1.69, len1 is
    // 1/1.3, about 0.769, and scale is sqrt(2.69), about 1.64.
    if (!gSphereShadow.ready) {
        const float len2 = kLightX * kLightX + kLightY * kLightY;
        gSphereShadow.len1 = 1.0f / std::sqrt(len2);
        gSphereShadow.scale = std::sqrt(len2 + 1);
        gSphereShadow.ready = true;
    }
    const float len1 = gSphereShadow.len1, scale = gSphereShadow.scale;
    // Moves the centre along the light exactly as pushShadowTransform would, so x + 0.5z and y +
    // 1.2z.
    px -= kLightX * pz;
    py -= kLightY * pz;

    constexpr float kCos15 = 0.9659258f;
    constexpr float kSin15 = 0.2588190f;
    // (a, b) walks a circle of the given radius in 24 steps of 15 degrees. Each point is mapped so
    // that a runs along the unit light direction, stretched by scale, and b runs along that
    // direction turned 90 degrees. This keeps the fan counter-clockwise seen from above.
    float a = radius, b = 0;
    glBegin(GL_TRIANGLE_FAN);
    for (int i = 0; i < 24; ++i) {
        const float x2 = len1 * (kLightX * scale * a - kLightY * b) + px;
        const float y2 = len1 * (kLightY * scale * a + kLightX * b) + py;
        glVertex3f(x2, y2, 0);
        const float na = kCos15 * a - kSin15 * b;
        const float nb = kSin15 * a + kCos15 * b;
        a = na;
        b = nb;
    }
    glEnd();
}

// One band of a hemisphere between two latitudes; (n, n2) start in the
// x-z plane and turn about z by the step angle per vertex pair.
void capsuleBand(float lowerLat, float upperLat, float r, float centreZ, bool upperFirst) {
    // Twelve 30-degree steps make a full turn. The thirteenth pair lands back on the first and
    // closes the strip.
    constexpr float kStep = 30 * kPi / 180;
    const float cs = std::cos(kStep), ss = std::sin(kStep);
    // Flips the latitudes so that a cap centred below the middle bulges downward.
    const float sign = centreZ >= 0 ? 1.0f : -1.0f;
    // Lower and upper unit directions at azimuth 0.
    float nx = std::cos(lowerLat), nz = sign * std::sin(lowerLat);
    float n2x = std::cos(upperLat), n2z = sign * std::sin(upperLat);
    float ca = 1, sa = 0;  // current azimuth
    glBegin(GL_TRIANGLE_STRIP);
    for (int i = 0; i <= 12; ++i) {
        const float lower[3] = {nx * ca, nx * sa, nz};
        const float upper[3] = {n2x * ca, n2x * sa, n2z};
        const float* first = upperFirst ? upper : lower;
        const float* second = upperFirst ? lower : upper;
        glNormal3fv(first);
        glVertex3f(first[0] * r, first[1] * r, first[2] * r + centreZ);
        glNormal3fv(second);
        glVertex3f(second[0] * r, second[1] * r, second[2] * r + centreZ);
        const float nca = ca * cs - sa * ss;
        sa = sa * cs + ca * ss;
        ca = nca;
    }
    glEnd();
}

// The capsule lies along local z: a cylinder of the given length with a hemisphere of the given
// radius on each end, so it spans length + 2 * radius in all. (ny, nz) is the radial direction in
// the x-y plane.
void capsuleGeometry(float length, float radius) {
    constexpr float kStep = 30 * kPi / 180;
    const float cs = std::cos(kStep), ss = std::sin(kStep);
    const float h = length * 0.5f;

    glBegin(GL_TRIANGLE_STRIP);
    float ny = 1, nz = 0;
    for (int i = 0; i <= 12; ++i) {
        glNormal3f(ny, nz, 0);
        glVertex3f(ny * radius, nz * radius, h);
        glNormal3f(ny, nz, 0);
        glVertex3f(ny * radius, nz * radius, -h);
        const float nny = ny * cs - nz * ss;
        nz = ny * ss + nz * cs;
        ny = nny;
    }
    glEnd();

    // Top cap: upper latitude first keeps the strip counter-clockwise from
    // outside; the mirrored bottom cap emits the lower latitude first.
    for (int band = 0; band < 3; ++band)
        capsuleBand(band * kStep, (band + 1) * kStep, radius, h, true);
    // Three 30-degree bands per cap go from the equator to latitude 90, where the last ring
    // shrinks to the pole.
    for (int band = 0; band < 3; ++band)
        capsuleBand(band * kStep, (band + 1) * kStep, radius, -h, false);
}

// The public calls take doubles; everything drawn here uses floats.
void toFloat(const double* in, float* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = float(in[i]);
}

// The ground square as a grid, fine near the origin where the game is
// played and coarser outward. OpenGL may work fog out per vertex (software
// GL does): one quad with corners 300 units off would then be fogged into
// the sky everywhere. With small cells near the eye the fog fades smoothly.
void buildGroundList() {
    // Lines grow outward in steps of 2, 3, 4.5 and so on, giving 2, 5, 9.5, 16.25 and onward. The
    // last step is clamped so the list ends exactly at -300 and +300. The list stays sorted and
    // symmetric about 0.
    std::vector<float> lines = {0};
    for (float step = 2, c = 0; c < kGroundExtent; step *= 1.5f) {
        c = std::min(c + step, kGroundExtent);
        lines.push_back(c);
        lines.insert(lines.begin(), -c);
    }
    gState.groundList = glGenLists(1);
    glNewList(gState.groundList, GL_COMPILE);
    glNormal3f(0, 0, 1);
    // Each row is one quad strip spanning the full width between lines[j] and lines[j+1]. The same
    // list serves both x and y, so cells are small near the centre in both directions.
    for (size_t j = 0; j + 1 < lines.size(); ++j) {
        glBegin(GL_QUAD_STRIP);
        for (float x : lines) {
            // Upper row first: counter-clockwise seen from above.
            glVertex3f(x, lines[j + 1], 0);
            glVertex3f(x, lines[j], 0);
        }
        glEnd();
    }
    glEndList();
}

// The fog stays set for everything the frame draws after it, the scene and
// the overlay included, whether or not the ground itself is drawn.
void setFog() {
    // EXP2 fog leaves exp(-(0.015 d) squared) of an object's own colour. At 50 units that is about
    // 57%, and at 100 units about 10%.
    if (gState.fog) {
        const GLfloat fogColour[4] = {kSkyColour[0], kSkyColour[1], kSkyColour[2], 1};
        glEnable(GL_FOG);
        glFogi(GL_FOG_MODE, GL_EXP2);
        glFogfv(GL_FOG_COLOR, fogColour);
        glFogf(GL_FOG_DENSITY, 0.015f);
        glHint(GL_FOG_HINT, GL_NICEST);
        glFogf(GL_FOG_START, 100);
        glFogf(GL_FOG_END, 200);
    } else {
        glDisable(GL_FOG);
    }
}

// The ground is drawn with no depth test and no depth writes. It therefore hides nothing, and the
// shadows later drawn at z = 0 pass the depth test over it without fighting it. The old depth mask
// is put back, but depth testing stays off until drawFrame turns it on again.
void drawGround() {
    glDisable(GL_LIGHTING);
    glShadeModel(GL_FLAT);
    glDisable(GL_DEPTH_TEST);
    GLboolean depthMask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    glDepthMask(GL_FALSE);
    glDisable(GL_TEXTURE_2D);
    glColor3fv(kGroundColour);

    if (!gState.groundList)
        buildGroundList();
    glCallList(gState.groundList);

    glDepthMask(depthMask);
}

}  // namespace

namespace platform {

// The camera starts 2 units out along +x and 1 up, with heading 180 turning it to look back along
// -x toward the origin.
void resetCamera() {
    gState.camera = Camera{{2, 0, 1}, {180, 0, 0}};
}

void wrapAngles() {
    for (float& a : gState.camera.hpr)
        a = wrapAngle(a);
}

// mode is the mouse-button mask. With 1 (left) alone, the heading and pitch turn 0.5 degrees per
// pixel. Every other mask slides sideways by 0.01 per pixel of dx. Right alone (4) also moves
// forward by dy, and 2 or 5 raise the camera by dy. Heading h looks along (cos h, sin h), and
// sideways is (-sin h, cos h).
void moveCamera(int mode, int dx, int dy) {
    Camera& cam = gState.camera;
    const float side = 0.01f * float(dx);
    const float fwd = mode == 4 ? 0.01f * float(dy) : 0.0f;
    const float s = std::sin(cam.hpr[0] * kPi / 180);
    const float c = std::cos(cam.hpr[0] * kPi / 180);
    if (mode == 1) {
        cam.hpr[0] += float(dx) * 0.5f;
        cam.hpr[1] += float(dy) * 0.5f;
    } else {
        cam.xyz[0] += -s * side + c * fwd;
        cam.xyz[1] += c * side + s * fwd;
        if (mode == 2 || mode == 5)
            cam.xyz[2] += 0.01f * float(dy);
    }
    wrapAngles();
}

// Zero means "not built yet". The next draw rebuilds each list in the current context.
void forgetDisplayLists() {
    gState.sphereList = 0;
    gState.groundList = 0;
}

// dsSimulationLoop leaves runState at 1, and the first frame raises it to 2. The GL state is set
// in full every frame because the step callback and the overlay may leave it in any state.
void drawFrame(int width, int height, dsFunctions* functions, int pause) {
    if (gState.runState <= 0)
        dsInternalFailure("internal error");
    gState.runState = 2;

    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_TEXTURE_GEN_S);
    glDisable(GL_TEXTURE_GEN_T);
    glShadeModel(GL_FLAT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);

    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The longer window side gets +/-0.08 and the shorter is scaled by the aspect ratio. For
    // 800x600, k is 0.75, so the vertical half-extent is 0.06. Zero sizes take k = 1.
    if (width >= height) {
        const float k = height > 0 && width > 0 ? float(height) / float(width) : 1.0f;
        glFrustum(-kNearHalfExtent, kNearHalfExtent, -kNearHalfExtent * k, kNearHalfExtent * k, kNear, kFar);
    } else {
        const float k = float(width) / float(height);
        glFrustum(-kNearHalfExtent * k, kNearHalfExtent * k, -kNearHalfExtent, kNearHalfExtent, kNear, kFar);
    }

    const GLfloat ambient[4] = {0.5f, 0.5f, 0.5f, 1};
    const GLfloat diffuse[4] = {1, 1, 1, 1};
    const GLfloat specular[4] = {1, 1, 1, 1};
    glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    glLightfv(GL_LIGHT0, GL_SPECULAR, specular);

    glColor3f(1, 1, 1);
    glClearColor(kSkyColour[0], kSkyColour[1], kSkyColour[2], 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const Camera& cam = gState.camera;
    // These two turns map the world's z-up, x-forward frame onto the eye's -z view. Roll, pitch
    // and heading then apply in reverse, and the translation comes last, so the camera position is
    // taken off first.
    glRotatef(90, 0, 0, 1);
    glRotatef(90, 0, 1, 0);
    glRotatef(cam.hpr[2], 1, 0, 0);
    glRotatef(cam.hpr[1], 0, 1, 0);
    glRotatef(-cam.hpr[0], 0, 0, 1);
    glTranslatef(-cam.xyz[0], -cam.xyz[1], -cam.xyz[2]);

    // w = 0 makes the light directional. It is set after the view matrix, so its direction stays
    // fixed in the world as the camera moves.
    const GLfloat lightPosition[4] = {kLightX, kLightY, 1.0f, 0.0f};
    glLightfv(GL_LIGHT0, GL_POSITION, lightPosition);

    setFog();
    if (gState.backdrop)
        drawGround();

    // Restores what drawGround switched off, before the game's step callback draws the scene.
    glEnable(GL_LIGHTING);
    glDisable(GL_TEXTURE_2D);
    glShadeModel(GL_FLAT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glColor3f(1, 1, 1);
    setMaterial(1, 1, 1);

    // The draw colour returns to white at the start of every frame.
    dsSetDrawColor(1, 1, 1);
    if (functions->step)
        functions->step(pause);
}

}  // namespace platform

// Allowed from the start callback onward. A null argument leaves that half of the camera
// unchanged, and only the angles are wrapped.
void dsSetViewpoint(const float xyz[3], const float hpr[3]) {
    if (gState.runState < 1)
        dsFail("dsSetViewpoint() called before simulation started");
    if (xyz) {
        for (int i = 0; i < 3; ++i)
            gState.camera.xyz[i] = xyz[i];
    }
    if (hpr) {
        for (int i = 0; i < 3; ++i)
            gState.camera.hpr[i] = hpr[i];
        platform::wrapAngles();
    }
}

void dsGetViewpoint(float xyz[3], float hpr[3]) {
    if (gState.runState < 1)
        dsFail("dsGetViewpoint() called before simulation started");
    if (xyz) {
        for (int i = 0; i < 3; ++i)
            xyz[i] = gState.camera.xyz[i];
    }
    if (hpr) {
        for (int i = 0; i < 3; ++i)
            hpr[i] = gState.camera.hpr[i];
    }
}

// Applies to every later render call until it is changed again, or until drawFrame resets it to
// white for the next frame.
void dsSetDrawColor(float r, float g, float b) {
    requireDrawing();
    gState.colour[0] = r;
    gState.colour[1] = g;
    gState.colour[2] = b;
}

// In the shadow pass the shadow matrix is outermost, so each vertex is first placed in the world
// and then flattened. The two pops match the two pushes.
void dsRenderBox(const double pos[3], const double R[12], const double sides[3]) {
    requireDrawing();
    float p[3], r[12], s[3];
    toFloat(pos, p, 3);
    toFloat(R, r, 12);
    toFloat(sides, s, 3);

    drawingMode();
    glShadeModel(GL_FLAT);
    pushBodyTransform(p, r);
    boxGeometry(s);
    glPopMatrix();

    if (gState.shadows) {
        shadowMode();
        pushShadowTransform();
        pushBodyTransform(p, r);
        boxGeometry(s);
        glPopMatrix();
        glPopMatrix();
    }
}

// The mesh is scaled by the radius, which also scales the normals, so GL_NORMALIZE is on only
// around this draw. The shadow needs no mesh or rotation: only the centre and the radius shape the
// ellipse.
void dsRenderSphere(const double pos[3], const double R[12], float radius) {
    requireDrawing();
    float p[3], r[12];
    toFloat(pos, p, 3);
    toFloat(R, r, 12);

    drawingMode();
    glEnable(GL_NORMALIZE);
    glShadeModel(GL_SMOOTH);
    pushBodyTransform(p, r);
    glScalef(radius, radius, radius);
    if (!gState.sphereList)
        buildSphereList();
    glCallList(gState.sphereList);
    glPopMatrix();
    glDisable(GL_NORMALIZE);

    if (gState.shadows) {
        glDisable(GL_LIGHTING);
        glDisable(GL_TEXTURE_2D);
        glColor3fv(kShadowColour);
        glShadeModel(GL_FLAT);
        sphereShadow(p[0], p[1], p[2], radius);
    }
}

// The capsule is built at its true size, with no scaling, so its normals stay unit length without
// GL_NORMALIZE.
void dsRenderCapsule(const double pos[3], const double R[12], float length, float radius) {
    requireDrawing();
    float p[3], r[12];
    toFloat(pos, p, 3);
    toFloat(R, r, 12);

    drawingMode();
    glShadeModel(GL_SMOOTH);
    pushBodyTransform(p, r);
    capsuleGeometry(length, radius);
    glPopMatrix();

    if (gState.shadows) {
        shadowMode();
        pushShadowTransform();
        pushBodyTransform(p, r);
        capsuleGeometry(length, radius);
        glPopMatrix();
        glPopMatrix();
    }
}
