// Reading and writing the model file, a small XML format (see veve.jm).
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class Model;
class CFLArchive;

// Reads the model at path: a file inside archive, or on disk when archive is
// null. Returns a new Model owned by the caller, with tube and ball diameters
// halved into radii. Any failure (unreadable file, malformed XML, a format
// rule broken, one of the 13 body part names missing) prints its message to
// standard error and ends the program with status 1.
Model* loadModel(const char* path, CFLArchive* archive);

// The parser behind loadModel, for callers that must not exit: parses size
// bytes of XML into a new Model (radii already halved). On failure returns
// null and sets error to the message loadModel would print. Does not check
// the body part names (Model::missingBodyPart does).
Model* parseModel(const char* data, size_t size, std::string& error);

// The first reason the game cannot build this model, or an empty string when
// it can: no bodies, a body part name of the 13 missing, a shape other than
// box, tube or ball, or a mass or size that is not positive. loadModel applies it; modeltool reports it.
std::string modelProblem(const Model& model);

// Writes model in the file layout (tab-indented, reals with six decimals,
// diameters doubled back). Returns the result of the last fprintf. A map key
// that differs from its entity's ID ends the program with status 1.
int saveModel(const Model* model, FILE* out);
