/*
 * Reads the 68-landmark faces of dlib's example XML files once into a static list and derives eye
 * centres from them. readFile walks each image's boxes with pugixml and keeps a box only when 68
 * in-range parts were found. annotatedFaces fills the list on its first call. meanOf averages four
 * landmarks.
 */
#include "AnnotatedFaces.h"

#include <pugixml.hpp>

#include <stdexcept>

namespace {

void readFile(const std::string& name, std::vector<AnnotatedFace>& out)
{
    const std::string dir = DLIB_FACES_DIR;
    pugi::xml_document doc;
    // A file that cannot be loaded throws with its name, so a missing dataset fails the first call
    // to annotatedFaces.
    if (!doc.load_file((dir + "/" + name).c_str())) throw std::runtime_error("cannot read " + name);
    for (pugi::xml_node image : doc.child("dataset").child("images").children("image")) {
        for (pugi::xml_node box : image.children("box")) {
            AnnotatedFace f;
            f.image = dir + "/" + image.attribute("file").as_string();
            f.imageWidth = image.attribute("width").as_int();
            f.imageHeight = image.attribute("height").as_int();
            f.left = box.attribute("left").as_int();
            f.top = box.attribute("top").as_int();
            f.width = box.attribute("width").as_int();
            f.height = box.attribute("height").as_int();
            f.parts.resize(68);
            int found = 0;
            for (pugi::xml_node part : box.children("part")) {
                // std::stoi throws std::invalid_argument if a part name is not a number.
                const int i = std::stoi(part.attribute("name").as_string());
                if (i >= 0 && i < 68) {
                    f.parts[i] = Point2D{part.attribute("x").as_double(), part.attribute("y").as_double()};
                    ++found;
                }
            }
            // A repeated part name is counted twice in found, so found reaching 68 does not prove
            // that every index was set.
            if (found == 68) out.push_back(f);
        }
    }
}

Point2D meanOf(const std::vector<Point2D>& p, int a, int b, int c, int d)
{
    return Point2D{(p[a].x + p[b].x + p[c].x + p[d].x) / 4, (p[a].y + p[b].y + p[c].y + p[d].y) / 4};
}

}  // namespace

const std::vector<AnnotatedFace>& annotatedFaces()
{
    // The list is built once; if building it throws, the static is left uninitialised and the next
    // call tries again.
    static const std::vector<AnnotatedFace> faces = [] {
        std::vector<AnnotatedFace> all;
        readFile("testing_with_face_landmarks.xml", all);
        readFile("training_with_face_landmarks.xml", all);
        return all;
    }();
    return faces;
}

Point2D leftEyeOf(const std::vector<Point2D>& parts) { return meanOf(parts, 43, 44, 46, 47); }
Point2D rightEyeOf(const std::vector<Point2D>& parts) { return meanOf(parts, 37, 38, 40, 41); }
