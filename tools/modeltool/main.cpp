// vortenhalsko-model: checks and rewrites model files.
//
//   vortenhalsko-model check FILE | vortenhalsko-model check --archive ARCHIVE NAME
//       loads the model, runs the checks the game runs before building it and
//       lists its bodies and joints; or prints the problem and exits with 1.
//   vortenhalsko-model save FILE | vortenhalsko-model save --archive ARCHIVE NAME
//       loads the model and writes it back to standard output with saveModel.
#include "launch/Options.h"
#include "archive/Archive.h"
#include "model/Model.h"
#include "model/ModelFile.h"
#include "Version.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

OptionParser makeParser() {
    return OptionParser("vortenhalsko-model",
                        "check|save FILE\n       vortenhalsko-model check|save --archive ARCHIVE NAME",
                        "Checks and rewrites the figure's model files.",
                        {
                            {"archive", 0, "ARCHIVE", "read entry NAME of this data archive instead of\na file"},
                            {"help", 'h', nullptr, "display this help and exit"},
                            {"version", 0, nullptr, "output version information and exit"},
                        });
}

// Printed after the option list by --help, as the text passed to printHelp.
const char kCommands[] = "Commands:\n"
                         "  check   load the model with the game's checks and list its bodies and joints;\n"
                         "          print the problem and exit with status 1 if the model is unusable\n"
                         "  save    load the model and write it back in the model format to standard\n"
                         "          output\n"
                         "\n"
                         "Exit status: 0 on success, 1 for a model that cannot be read or is refused,\n"
                         "2 for a command line it refuses. See vortenhalsko-model(1).\n";

// Maps a body's shape code to the word check prints. Any code other than the three known shapes
// prints as "?" rather than stopping the listing.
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
    // Looks a joint's body ID up in the model's body map. An ID with no entry in mBodies prints as
    // "(world)" instead of failing.
    auto bodyName = [&](uint32_t id) {
        auto found = model.mBodies.find(id);
        return found == model.mBodies.end() ? std::string("(world)") : found->second->Name;
    };
    // Only the first two entries of Rotation are printed, as yaw and pitch.
    printf("%s %u %s: %s - %s at (%g, %g, %g) yaw %g pitch %g", kind, j.ID, j.Name.c_str(), bodyName(j.Body1).c_str(),
           bodyName(j.Body2).c_str(), j.Position[0], j.Position[1], j.Position[2], j.Rotation[0], j.Rotation[1]);
    // Each stop is printed only when its flag is set, so a joint with neither flag ends its line
    // right after the pitch.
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
    // top and bottom start at opposite extremes so that the first body sets both.
    double mass = 0, top = -1e300, bottom = 1e300;
    for (const auto& [id, b] : model.mBodies) {
        mass += b->Mass;
        // Height is measured along z. A ball reaches BallDiameter above and below its centre; any
        // other shape reaches half its third box dimension. Example: a box 0.4 tall centred at z
        // 1.0 spans 0.8 to 1.2.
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
    // Hinges are listed before ball joints, each group in its map's iteration order.
    for (const auto& [id, j] : model.mRevoluteJoints) {
        printJoint("hinge", *j, model);
    }
    for (const auto& [id, j] : model.mSphericalJoints) {
        printJoint("ball", *j, model);
    }
    // Mass is the plain sum of the body masses. Height is the span from the lowest to the highest
    // z that any body reaches, as computed in the loop above.
    printf("%zu bodies, %zu hinges, %zu ball joints; mass %g; height %g\n", model.mBodies.size(),
           model.mRevoluteJoints.size(), model.mSphericalJoints.size(), mass, top - bottom);
}

}  // namespace

int main(int argc, char** argv) {
    OptionParser parser = makeParser();
    const char* archivePath = nullptr;
    // Options are handled as the parser returns them. A negative value means the parser refused
    // one, and main leaves with the usage status. help and version exit as soon as they are met.
    for (int option; (option = parser.next(argc, argv)) != OptionParser::kDone;) {
        if (option < 0) {
            return kUsageStatus;
        } else if (parser.is("help")) {
            parser.printHelp(stdout, kCommands);
            return 0;
        } else if (parser.is("version")) {
            printVersion("vortenhalsko-model");
            return 0;
        } else if (parser.is("archive")) {
            archivePath = parser.value();
        }
    }
    // The operands are the command followed by exactly one FILE or NAME. Options are not counted
    // among them.
    const std::vector<std::string>& operands = parser.operands();
    if (operands.empty()) {
        return parser.usageError("no command given (check or save)");
    }
    const std::string command = operands[0];
    if (command != "check" && command != "save") {
        // %.60s cuts the echoed command to 60 characters, so a long stray argument cannot flood
        // the message.
        return parser.usageError("unknown command '%.60s' (check or save)", command.c_str());
    }
    // The message says what the second operand means in this mode: an entry name with --archive,
    // otherwise a file path.
    if (operands.size() != 2) {
        return parser.usageError("%s takes one %s", command.c_str(),
                                 archivePath ? "entry name: --archive ARCHIVE NAME" : "model file: FILE");
    }
    // Without --archive this stays null and loadModel is given null. With it, the archive stays
    // open through the load and is released by unique_ptr when main returns.
    std::unique_ptr<CFLArchive> archive;
    const char* path = operands[1].c_str();
    if (archivePath) {
        archive.reset(CFLArchive::open(archivePath));
        if (!archive) {
            fprintf(stderr, "vortenhalsko-model: cannot open the archive %s\n", archivePath);
            return 1;
        }
    }
    // loadModel applies the game's checks and ends with status 1 and the
    // game's message when one fails.
    std::unique_ptr<Model> model(loadModel(path, archive.get()));
    // No null test on model here; the note above says loadModel itself ends the process when a
    // check fails.
    if (command == "check") {
        printModel(*model);
    } else {
        saveModel(model.get(), stdout);
    }
    return 0;
}
