// Light-cache samples sized from their neighbours in the current light cache, and merging a
// loaded light cache into the current one (every sample, or folding those that match a stored one).
#pragma once

#include "store/lightmap.h"

// Sets the sample's size from its 15 nearest accepted neighbours in viewerState.lightCache, grows
// the filter's box and radius sum and gives the sample the filter's next count. Always 1.
int estimateLightSampleSize(QUtils::LightMapSampleFilter& filter, QUtils::LightMapSample& sample);

// The bounds (min x y z, max x y z) of the square of half side h centred at p, perpendicular to n.
void squareBounds(const float p[3], const float n[3], float h, float bounds[6]);

// The display sizes of the current light cache's samples, each from its neighbours, into
// displayRadii; the samples themselves stay as loaded.
void prepareLightCacheDisplay();
// prepareLightCacheDisplay, and the bit arrays get room for the cache's samples.
void filterLightMapSamples();

// Merges loaded into viewerState.lightCache and destroys loaded. With no current cache the
// loaded one becomes current.
void mergeLightMaps(QUtils::LightMap* loaded, int incremental);

// The stored sample of the cache nearest to the sample by the max-norm that the store filter
// accepts; null when none.
QUtils::LightMapSample* findNearestStored(QUtils::LightMap& cache, const QUtils::LightMapSample& sample);

// Folds the loaded sample's colours and count into the stored one; channel arrays come from the
// stored sample's cache.
void foldLightSample(QUtils::LightMap& cache, QUtils::LightMapSample& stored, const QUtils::LightMapSample& loaded,
                     int loadedChannels);
