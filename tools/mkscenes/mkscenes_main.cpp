// mkscenes <folder>: writes every scene of the corpus into <folder>/<name>/
// (the inputs only; the expected pictures come from the golden test's
// re-bless switch).
#include <cstdio>
#include <string>

#include "tools/mkscenes/pica_scene.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: mkscenes <folder>\n");
    return 2;
  }
  for (const PicaScene& scene : pica_scene_corpus()) {
    std::string error;
    if (!pica_scene_write(scene, std::string(argv[1]) + "/" + scene.name, &error)) {
      fprintf(stderr, "mkscenes: %s\n", error.c_str());
      return 1;
    }
    printf("%s\n", scene.name.c_str());
  }
  return 0;
}
