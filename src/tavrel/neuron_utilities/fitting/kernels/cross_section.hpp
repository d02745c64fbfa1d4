// The fit of one node's cross-section: a plane perpendicular to the neurite,
// sampled from the image, split into basins, and fitted with a blurred disk
// on a background.
#pragma once

#include "geometry.hpp"
#include "model_sums.hpp"
#include "section_samples.hpp"
#include "volume.hpp"

namespace fitting {

// Bits of SectionFit::flags.
enum Flag : unsigned {
  kNoContrast = 1,    // no disk stands out of the noise
  kNeighbour = 2,     // another neurite reaches into the fitted disk
  kEdge = 4,          // the node or its disk reaches outside the image
  kNotConverged = 8,  // the fit ran out of steps or hit a bound
};

struct SectionRequest {
  Vec3 centre;       // physical, relative to voxel (0, 0, 0)'s centre
  Vec3 direction;    // of the neurite, any length but 0
  double radius;     // the expected radius: sets the plane's extent and the
                     // start; negative when unknown, the start then comes
                     // from the image and only the size sets the extent
  Vec3 psf;          // Gaussian sigmas along x, y, z (physical)
  bool free_psf;     // also fit the sigmas (x and y as one)
  double amplitude;  // the disk's amplitude if known (> 0), else fitted
};

struct SectionFit {
  Vec3 centre;
  double radius = 0.0;
  double amplitude = 0.0;  // of the unblurred disk over the background
  double background = 0.0;
  double quality = 0.0;  // blurred peak over the residual's RMS
  Vec3 psf;              // as given, or fitted with free_psf
  unsigned flags = 0;
};

// `kernels`: the variant of the model sums to use (chosen_model_kernels()).
SectionFit fit_section(const Volume& volume, const SectionRequest& request,
                       const ModelKernels& kernels);

// The voxels that fit_section reads for `request`: all of them lie in these
// bounds, so a box of the image holding them gives the whole image's fit.
VoxelBounds section_reads(const Volume& volume, const SectionRequest& request);

}  // namespace fitting
