// Makes the map ready for lookups after samples were loaded or added without the tree.
#include "store/defirradiancemap.h"

namespace QUtils {

// The tree over every sample; the render-id boxes and the radius pass come with the lookup.
void DefIrradianceMap::build(int) { tree.rebuildTree(0, 0, 0); }

}  // namespace QUtils
