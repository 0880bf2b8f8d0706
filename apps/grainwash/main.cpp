// grainwash: denoises .qlimg and OpenEXR render images, single frames or numbered sequences.
#include "app/denoiseapp.h"

namespace {
DenoiseApp app;
}

int main(int argc, char** argv) { return app.run(argc, argv); }
