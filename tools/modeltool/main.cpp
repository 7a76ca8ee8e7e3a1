// modeltool: checks and rewrites model files.
//
//   modeltool check FILE | modeltool check --archive ARCHIVE NAME
//       loads the model, runs the checks the game runs before building it and
//       lists its bodies and joints; or prints the problem and exits with 1.
//   modeltool save FILE | modeltool save --archive ARCHIVE NAME
//       loads the model and writes it back to standard output with saveModel.
#include "archive/Archive.h"
#include "model/Model.h"
#include "model/ModelFile.h"
#include "Version.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char kUsage[] = "usage: modeltool check|save FILE\n"
                      "       modeltool check|save --archive ARCHIVE NAME\n";

void usage() {
    fputs(kUsage, stderr);
    exit(2);
}

void printHelp() {
    fputs(kUsage, stdout);
    fputs("\n"
          "check  loads the model with the game's checks and lists its bodies and joints;\n"
          "       prints the problem and exits with status 1 if the model is unusable.\n"
          "save   loads the model and writes it back in the model format to standard output.\n"
          "--archive ARCHIVE NAME reads entry NAME of a data archive instead of a file.\n"
          "\n"
          "      --help     display this help and exit\n"
          "      --version  output version information and exit\n",
          stdout);
}

const char* shapeName(uint8_t shape) {
    switch (shape) {
    case ShapeBox:
        return "box";
    case ShapeTube:
        return "tube";
    case ShapeBall:
        return "ball";
    default:
        return "?";
    }
}

void printJoint(const char* kind, const Joint& j, const Model& model) {
    auto bodyName = [&](uint32_t id) {
        auto found = model.mBodies.find(id);
        return found == model.mBodies.end() ? std::string("(world)") : found->second->Name;
    };
    printf("%s %u %s: %s - %s at (%g, %g, %g) yaw %g pitch %g", kind, j.ID, j.Name.c_str(), bodyName(j.Body1).c_str(),
           bodyName(j.Body2).c_str(), j.Position[0], j.Position[1], j.Position[2], j.Rotation[0], j.Rotation[1]);
    if (j.LoStopFlag) {
        printf(" lo %g", j.LoStopValue);
    }
    if (j.HiStopFlag) {
        printf(" hi %g", j.HiStopValue);
    }
    printf("\n");
}

void printModel(const Model& model) {
    printf("world: gravity %g, ERP %g, CFM %g\n", model.Gravity, model.ERP, model.CFM);
    double mass = 0, top = -1e300, bottom = 1e300;
    for (const auto& [id, b] : model.mBodies) {
        mass += b->Mass;
        double halfHeight = b->Shape == ShapeBall ? b->BallDiameter : b->BoxDimensions[2] / 2;
        top = std::max(top, b->Position[2] + halfHeight);
        bottom = std::min(bottom, b->Position[2] - halfHeight);
        printf("body %u %s: %s at (%g, %g, %g), ", id, b->Name.c_str(), shapeName(b->Shape), b->Position[0],
               b->Position[1], b->Position[2]);
        if (b->Shape == ShapeBall) {
            printf("radius %g", b->BallDiameter);
        } else {
            printf("box %g x %g x %g", b->BoxDimensions[0], b->BoxDimensions[1], b->BoxDimensions[2]);
        }
        printf(", mass %g\n", b->Mass);
    }
    for (const auto& [id, j] : model.mRevoluteJoints) {
        printJoint("hinge", *j, model);
    }
    for (const auto& [id, j] : model.mSphericalJoints) {
        printJoint("ball", *j, model);
    }
    printf("%zu bodies, %zu hinges, %zu ball joints; mass %g; height %g\n", model.mBodies.size(),
           model.mRevoluteJoints.size(), model.mSphericalJoints.size(), mass, top - bottom);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printHelp();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printVersion("modeltool");
        return 0;
    }
    if (argc < 3) {
        usage();
    }
    std::string command = argv[1];
    if (command != "check" && command != "save") {
        usage();
    }
    std::unique_ptr<CFLArchive> archive;
    const char* path = argv[2];
    if (strcmp(argv[2], "--archive") == 0) {
        if (argc != 5) {
            usage();
        }
        archive.reset(CFLArchive::open(argv[3]));
        if (!archive) {
            fprintf(stderr, "modeltool: cannot open the archive %s\n", argv[3]);
            return 1;
        }
        path = argv[4];
    } else if (argc != 3) {
        usage();
    }
    // loadModel applies the game's checks and ends with status 1 and the
    // game's message when one fails.
    std::unique_ptr<Model> model(loadModel(path, archive.get()));
    if (command == "check") {
        printModel(*model);
    } else {
        saveModel(model.get(), stdout);
    }
    return 0;
}
