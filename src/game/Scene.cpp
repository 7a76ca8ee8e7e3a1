/*
 * Draws the game's 3D scene from the fall world: each ragdoll body in its shape and pose, each
 * stair box, and, in Aiming, an arrow on the selected part. drawScene calls these in that order.
 * The arrow is drawn last with depth testing off, so nothing drawn before it can hide it. Body and
 * box poses come from the physics each frame. The arrow's direction comes from gameAim().
 */
#include "game/Scene.h"

#include "game/Pacing.h"
#include "model/Model.h"
#include "game/GameRound.h"
#include "platform/ds.h"

#include <GL/gl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The arrow in its own frame: tip at offset o on the axis, the head a cone of
// radius 2r and length L/4, the shaft an open tube of radius r out to o + L.
void drawArrowShape(float o) {
    // With L 3 and r 0.1, the cone's rim has radius 0.2 at o + 0.75, and the shaft runs from o +
    // 0.375 (inside the head) to o + 3.
    const float L = 3;
    const float r = 0.1f;
    const float step = static_cast<float>(M_PI / 4);
    const float cs = std::cos(step), sn = std::sin(step);

    // c and s turn by 45° per pass using the angle-sum rule, and the nine passes (k 0 to 8) bring
    // the ring back to angle 0 to close it.
    float c = 1, s = 0;
    glBegin(GL_TRIANGLE_STRIP);
    for (int k = 0; k <= 8; ++k) {
        // Each rim point is paired with the repeated tip, so the strip fans around the apex.
        glVertex3f(0, 0, o);
        glVertex3f(2 * r * c, 2 * r * s, o + 0.25f * L);
        float nc = c * cs - s * sn;
        s = s * cs + c * sn;
        c = nc;
    }
    glEnd();

    c = 1;
    s = 0;
    glBegin(GL_TRIANGLE_STRIP);
    for (int k = 0; k <= 8; ++k) {
        glVertex3f(r * c, r * s, o + 0.125f * L);
        glVertex3f(r * c, r * s, o + L);
        float nc = c * cs - s * sn;
        s = s * cs + c * sn;
        c = nc;
    }
    glEnd();
}

}  // namespace

void drawFigure() {
    for (const RagdollBody& body : fallWorld().bodies()) {
        const Body* b = body.model;
        float f = static_cast<float>(body.hitFlash);
        // hitFlash 0 draws white and 1 pure red; 0.5 gives (1, 0.5, 0.5).
        dsSetDrawColor(1, 1 - f, 1 - f);
        const dReal* pos = dBodyGetPosition(body.body);
        const dReal* R = dBodyGetRotation(body.body);
        switch (b->Shape) {
        case ShapeBox:
            dsRenderBox(pos, R, b->BoxDimensions);
            break;
        case ShapeTube:
            dsRenderCapsule(pos, R, static_cast<float>(b->TubeLength), static_cast<float>(b->TubeDiameter));
            break;
        case ShapeBall:
            dsRenderSphere(pos, R, static_cast<float>(b->BallDiameter));
            break;
        default:
            break;
        }
    }
}

void drawStairs() {
    bool light = true;
    for (const StaticBox& box : fallWorld().stairs()) {
        // The shade alternates by order in stairs(), not by height.
        float g = light ? 0.75f : 0.65f;
        light = !light;
        dsSetDrawColor(g, g, g);
        dsRenderBox(dGeomGetPosition(box.geom), dGeomGetRotation(box.geom), box.size);
    }
}

void drawAimArrow(uint32_t t) {
    const Body* selected = selectedBody();
    const RagdollBody* part = nullptr;
    // There is no break, so if several bodies match, the last one is used.
    for (const RagdollBody& body : fallWorld().bodies()) {
        if (body.model == selected) {
            part = &body;
        }
    }
    if (!part || !part->geom) {
        return;
    }
    const double h = gameAim().heading;
    const double p = gameAim().pitch;
    // A = |sin(0.005 t)| repeats about every 628 ms; it both fades the green and blue and slides
    // the arrow 0 to 1 unit along its axis.
    const float A = std::fabs(std::sin(t * 0.005f));
    const dReal* pos = dGeomGetPosition(part->geom);

    // A half turn about the line halfway between straight down and the push
    // direction maps the arrow's axis onto the push.
    dMatrix3 R;
    // At pitch 0, half is -π/4, and the half turn lays the local z axis on the horizontal (sin h,
    // -cos h, 0).
    double half = p / 2 - M_PI / 4;
    dRFromAxisAndAngle(R, std::cos(half) * std::cos(h + M_PI / 2), std::cos(half) * std::sin(h + M_PI / 2),
                       std::sin(half), M_PI);

    glDisable(GL_LIGHTING);
    glEnable(GL_BLEND);
    // Alpha swings between 0.5 and 1.
    glColor4f(1, 0.75f * A, 0.25f * A, 1 - (0.25f * std::sin(t * 0.015f) + 0.25f));

    // dMatrix3 stores rows of four (the fourth unused) while GL reads columns, so R[0], R[4], R[8]
    // form the first column; pos is the translation.
    GLfloat m[16] = {
        static_cast<GLfloat>(R[0]),   static_cast<GLfloat>(R[4]),   static_cast<GLfloat>(R[8]),   0,
        static_cast<GLfloat>(R[1]),   static_cast<GLfloat>(R[5]),   static_cast<GLfloat>(R[9]),   0,
        static_cast<GLfloat>(R[2]),   static_cast<GLfloat>(R[6]),   static_cast<GLfloat>(R[10]),  0,
        static_cast<GLfloat>(pos[0]), static_cast<GLfloat>(pos[1]), static_cast<GLfloat>(pos[2]), 1,
    };
    glPushMatrix();
    glMultMatrixf(m);
    // Drawn through the figure, so the arrow shows even behind a limb.
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    drawArrowShape(A);
    glEnable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glPopMatrix();
}

void drawScene(uint32_t t) {
    drawFigure();
    drawStairs();
    if (gameState() == Aiming) {
        drawAimArrow(t);
    }
}
