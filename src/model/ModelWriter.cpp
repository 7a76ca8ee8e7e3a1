// Writing the model file (model/ModelFile.h) in its layout: tab-indented,
// reals with six decimals, diameters doubled back from the radii the figure
// holds. The reader is ModelReader.cpp.

#include "model/ModelFile.h"

#include "report/Report.h"
#include "model/Model.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// A name as XML text: markup characters become references, and so does a
// carriage return, which a reader would otherwise turn into a line feed.
std::string escaped(const std::string& name) {
    // Each character is copied or replaced with its reference, so "a<b\r" becomes "a&lt;b&#13;";
    // quotes pass unchanged because names are only ever written as element text, never inside an
    // attribute.
    std::string text;
    for (char ch : name) {
        switch (ch) {
        case '&':
            text += "&amp;";
            break;
        case '<':
            text += "&lt;";
            break;
        case '>':
            text += "&gt;";
            break;
        case '\r':
            text += "&#13;";
            break;
        default:
            text += ch;
            break;
        }
    }
    return text;
}

// The writer's three line forms, indented with one tab per level.
struct ModelWriter {
    FILE* out;
    // The return value of the latest open, close or value write only; each one overwrites it, and
    // a negative value means that write failed.
    int result = 0;

    void indent(int level) {
        for (int i = 0; i < level; ++i) {
            fputc('\t', out);
        }
    }
    void open(int level, const char* tag) {
        indent(level);
        result = fprintf(out, "<%s>\n", tag);
    }
    void close(int level, const char* tag) {
        indent(level);
        result = fprintf(out, "</%s>\n", tag);
    }
    void value(int level, const char* tag, const char* text) {
        indent(level);
        result = fprintf(out, "<%s>%s</%s>\n", tag, text, tag);
    }
    void real(int level, const char* tag, double v) {
        char text[512];
        // "%f" gives the six decimals of the layout, so 9.81 becomes "9.810000"; 512 bytes hold
        // even the largest finite double, about 309 digits before the point.
        snprintf(text, sizeof text, "%f", v);
        value(level, tag, text);
    }
    void integer(int level, const char* tag, unsigned v) {
        char text[32];
        snprintf(text, sizeof text, "%u", v);
        value(level, tag, text);
    }
    // The names array gives the three child tags in order, and v must point to at least three
    // doubles.
    void vector(int level, const char* tag, const double* v, const char* const names[3]) {
        open(level, tag);
        for (int i = 0; i < 3; ++i) {
            real(level + 1, names[i], v[i]);
        }
        close(level, tag);
    }
    // Writes the fields shared by bodies and joints at level 3, inside an element the caller has
    // already opened at level 2. A map key that differs from the entity's own ID calls fatalError
    // before any field is written.
    void entityHead(uint32_t key, const PhysicsEntity& e) {
        static const char* const kXYZ[3] = {"X", "Y", "Z"};
        static const char* const kYPR[3] = {"Y", "P", "R"};
        if (key != e.ID) {
            fatalError("XML Save Error", "XML Save Error: Inconsistent body map ID and body ID");
        }
        integer(3, "ID", e.ID);
        value(3, "Name", escaped(e.Name).c_str());
        vector(3, "Position", e.Position, kXYZ);
        vector(3, "Rotation", e.Rotation, kYPR);
        integer(3, "Twin", e.Twin);
    }
    // A null length leaves out the Length element, as spherical joints do. A joint's Diameter is
    // written unchanged, unlike a body's diameters.
    void joint(uint32_t key, const char* tag, const Joint& j, const double* length) {
        open(2, tag);
        entityHead(key, j);
        integer(3, "Body1", j.Body1);
        integer(3, "Body2", j.Body2);
        real(3, "Gain", j.Gain);
        real(3, "MaxForce", j.MaxForce);
        real(3, "LoStopValue", j.LoStopValue);
        real(3, "HiStopValue", j.HiStopValue);
        integer(3, "LoStopFlag", j.LoStopFlag);
        integer(3, "HiStopFlag", j.HiStopFlag);
        if (length) {
            real(3, "Length", *length);
        }
        real(3, "Diameter", j.Diameter);
        close(2, tag);
    }
};

}  // namespace

int saveModel(const Model* model, FILE* out) {
    static const char* const kXYZ[3] = {"X", "Y", "Z"};
    ModelWriter w{out};
    // The header goes straight to the file rather than through w, so w.result never reflects it.
    fprintf(out, "<Model FileVersion=\"%s\">\n", "1");
    w.real(1, "Gravity", model->Gravity);
    w.real(1, "Friction", model->Friction);
    w.real(1, "ERP", model->ERP);
    w.real(1, "CFM", model->CFM);
    w.real(1, "StandardSpeed", model->StandardSpeed);
    w.real(1, "SpeedFactor", model->SpeedFactor);
    w.real(1, "PoseDelay", model->PoseDelay);
    w.real(1, "PosePhase", model->PosePhase);
    w.open(1, "Bodies");
    for (const auto& [id, body] : model->mBodies) {
        w.open(2, "Body");
        w.entityHead(id, *body);
        w.vector(3, "BoxDimensions", body->BoxDimensions, kXYZ);
        w.real(3, "TubeLength", body->TubeLength);
        // The figure holds radii, so each one is doubled back into a diameter: a radius of 0.25 is
        // written as 0.500000.
        w.real(3, "TubeDiameter", body->TubeDiameter * 2);
        w.real(3, "BallDiameter", body->BallDiameter * 2);
        w.integer(3, "Shape", body->Shape);
        w.real(3, "Mass", body->Mass);
        w.close(2, "Body");
    }
    w.close(1, "Bodies");
    w.open(1, "RevoluteJoints");
    for (const auto& [id, joint] : model->mRevoluteJoints) {
        w.joint(id, "RevoluteJoint", *joint, &joint->Length);
    }
    w.close(1, "RevoluteJoints");
    // The prismatic and behaviour sections are written empty, so all five sections are always
    // present.
    w.open(1, "PrismaticJoints");
    w.close(1, "PrismaticJoints");
    w.open(1, "SphericalJoints");
    for (const auto& [id, joint] : model->mSphericalJoints) {
        w.joint(id, "SphericalJoint", *joint, nullptr);
    }
    w.close(1, "SphericalJoints");
    w.open(1, "Behaviors");
    w.close(1, "Behaviors");
    // Returns only what the closing tag's write returned, negative if that write failed.
    return fprintf(out, "</Model>\n");
}
