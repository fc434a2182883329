#include "core/qiro/codec/allrad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "core/qiro/codec/ambix_conversion.h"
#include "core/qiro/codec/math_utils.h"

namespace qiro::codec {

namespace {

// One point of each of the design's 20 orbits (Hardin and Sloane's
// des.3.240.21); the other eleven of an orbit are its images under the
// twelve rotations of the tetrahedron.
constexpr std::array<std::array<double, 3>, 20> kDesignOrbits{{
    {0.8926535357627234, 0.4125340536573612, -0.1816186104542531},
    {-0.2920937425934330, -0.2957670279931700, 0.9095070701703471},
    {-0.5752257180381920, 0.0241205728250780, 0.8176390225974030},
    {-0.1288331617248000, 0.0522476407202400, 0.9902889479738529},
    {0.7180063860347497, 0.6574468762559927, -0.2285397875962859},
    {0.8631764731178028, 0.4681818166531379, 0.1890295289400010},
    {0.7726328568471330, -0.5170594506955900, 0.3683585114621520},
    {-0.8478192319146477, -0.0663257759001670, -0.5261211281130018},
    {0.0098057432292300, 0.9429838158425933, 0.3326941094438921},
    {0.7855992483711520, -0.4051569453122690, -0.4676341204658960},
    {-0.7373319991314923, 0.6208515010137641, -0.2662422519918901},
    {0.7268714691656591, -0.0274882823504280, -0.6862231864680611},
    {0.6653633857205152, 0.5808602677392712, 0.4689274083527162},
    {-0.5801253673053040, -0.7790995979244340, 0.2376097109187070},
    {0.9586680253602004, 0.1011136059005390, -0.2659542363899561},
    {-0.7844318144170846, 0.2843190250072288, 0.5512072392025157},
    {0.1666638785351180, 0.9794687788666499, 0.1134198519532850},
    {0.9035426353908701, 0.0990026906795990, 0.4169042735078651},
    {0.2787624045360920, 0.3493121855370630, -0.8945795206981751},
    {0.5558962301794150, -0.6768332117366709, 0.4825724658147600},
}};

// A pole gets an imaginary loudspeaker unless a real one is this close to it.
constexpr double kPoleReach = 45.0 * M_PI / 180.0;
constexpr double kPlaneTolerance = 1e-9;
constexpr double kGainTolerance = 1e-9;

Eigen::Vector3d unit_vector(const LoudspeakerDirection& d) {
  return {std::cos(d.elevation) * std::sin(d.azimuth), std::sin(d.elevation),
          std::cos(d.elevation) * std::cos(d.azimuth)};
}

// Schmidt semi-normalised harmonics (unit W), in which the addition theorem
// holds degree by degree: the codec's SN3D channels times `to_schmidt`.
Eigen::VectorXd schmidt_harmonics_at(int order, const Eigen::Vector3d& p, const Eigen::VectorXd& to_schmidt) {
  const double azimuth = std::atan2(p.x(), p.z());
  const double elevation = std::asin(std::clamp(p.y(), -1.0, 1.0));
  return compute_all_spherical_harmonics(order, azimuth, M_PI / 2 - elevation, AmbisonicNormalization::SN3D)
      .cwiseProduct(to_schmidt);
}

double legendre(int n, double x) {
  double previous = 1.0;
  if (n == 0) return previous;
  double current = x;
  for (int k = 2; k <= n; ++k) {
    const double next = ((2.0 * k - 1.0) * x * current - (k - 1.0) * previous) / k;
    previous = current;
    current = next;
  }
  return current;
}

struct Triangle {
  std::array<int, 3> vertices;
  Eigen::Matrix3d inverse;  // of the matrix whose columns are the vertices
};

// The faces of the convex hull of `points` (unit vectors around the
// origin), as triangles. Faces on which more than three points lie (a
// rectangle of two mirrored pairs, for example) are cut into a fan once.
std::vector<Triangle> hull_triangles(const std::vector<Eigen::Vector3d>& points) {
  const int n = static_cast<int>(points.size());
  std::vector<std::array<int, 3>> faces;
  std::set<std::vector<int>> planes_done;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      for (int k = j + 1; k < n; ++k) {
        Eigen::Vector3d normal = (points[j] - points[i]).cross(points[k] - points[i]);
        if (normal.norm() < 1e-9) continue;
        normal.normalize();
        double offset = normal.dot(points[i]);
        int above = 0, below = 0;
        std::vector<int> on;
        for (int m = 0; m < n; ++m) {
          const double side = normal.dot(points[m]) - offset;
          if (side > kPlaneTolerance) {
            ++above;
          } else if (side < -kPlaneTolerance) {
            ++below;
          } else {
            on.push_back(m);
          }
        }
        if (above > 0 && below > 0) continue;
        if (above > 0) {
          normal = -normal;
          offset = -offset;
        }
        if (offset <= kPlaneTolerance) continue;  // a plane through the listener: no face of an enclosing hull
        if (on.size() == 3) {
          faces.push_back({i, j, k});
          continue;
        }
        if (!planes_done.insert(on).second) continue;
        // The points of the face in order around their centre, then a fan.
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        for (int m : on) centre += points[m];
        centre /= static_cast<double>(on.size());
        const Eigen::Vector3d u = (points[on[0]] - centre).normalized();
        const Eigen::Vector3d w = normal.cross(u);
        std::sort(on.begin(), on.end(), [&](int a, int b) {
          const Eigen::Vector3d pa = points[a] - centre, pb = points[b] - centre;
          return std::atan2(pa.dot(w), pa.dot(u)) < std::atan2(pb.dot(w), pb.dot(u));
        });
        for (std::size_t m = 1; m + 1 < on.size(); ++m) faces.push_back({on[0], on[m], on[m + 1]});
      }
    }
  }
  std::vector<Triangle> triangles;
  for (const auto& face : faces) {
    Eigen::Matrix3d corners;
    for (int c = 0; c < 3; ++c) corners.col(c) = points[face[static_cast<std::size_t>(c)]];
    triangles.push_back({face, corners.inverse()});
  }
  return triangles;
}

}  // namespace

const std::vector<Eigen::Vector3d>& t_design_240() {
  static const std::vector<Eigen::Vector3d> points = [] {
    // The rotations of the tetrahedron: cyclic shifts of the axes, each with
    // an even number of them reversed.
    constexpr std::array<std::array<double, 3>, 4> kSigns{{{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}}};
    std::vector<Eigen::Vector3d> design;
    design.reserve(240);
    for (const auto& p : kDesignOrbits) {
      for (std::size_t shift = 0; shift < 3; ++shift) {
        for (const auto& s : kSigns) {
          design.emplace_back(s[0] * p[shift], s[1] * p[(shift + 1) % 3], s[2] * p[(shift + 2) % 3]);
        }
      }
    }
    return design;
  }();
  return points;
}

std::vector<double> max_re_weights(int order) {
  if (order < 0) throw std::invalid_argument(fmt::format("Order must not be negative, got {}", order));
  // The largest root of P_{order+1}, by Newton's method from the usual
  // estimate cos(137.9 degrees / (order + 1.51)).
  const int n = order + 1;
  double r = std::cos(2.40686 / (n + 0.51));
  for (int step = 0; step < 50; ++step) {
    const double p = legendre(n, r);
    const double derivative = n * (r * p - legendre(n - 1, r)) / (r * r - 1.0);
    const double next = r - p / derivative;
    if (std::abs(next - r) < 1e-15) break;
    r = next;
  }
  std::vector<double> weights(static_cast<std::size_t>(order) + 1);
  for (int degree = 0; degree <= order; ++degree) weights[static_cast<std::size_t>(degree)] = legendre(degree, r);
  return weights;
}

Eigen::MatrixXd allrad_decoding_matrix(int order, const std::vector<LoudspeakerDirection>& loudspeakers) {
  if (order < 0) throw std::invalid_argument(fmt::format("Order must not be negative, got {}", order));
  if (loudspeakers.size() < 3) throw std::invalid_argument("At least three loudspeakers are required");
  const int real = static_cast<int>(loudspeakers.size());

  std::vector<Eigen::Vector3d> points;
  double highest = -M_PI / 2, lowest = M_PI / 2;
  for (const LoudspeakerDirection& d : loudspeakers) {
    if (!std::isfinite(d.azimuth) || !std::isfinite(d.elevation))
      throw std::invalid_argument("Loudspeaker directions must be finite");
    points.push_back(unit_vector(d));
    highest = std::max(highest, d.elevation);
    lowest = std::min(lowest, d.elevation);
  }
  if (highest < M_PI / 2 - kPoleReach) points.emplace_back(0.0, 1.0, 0.0);
  if (lowest > -M_PI / 2 + kPoleReach) points.emplace_back(0.0, -1.0, 0.0);
  const int all = static_cast<int>(points.size());
  const std::vector<Triangle> triangles = hull_triangles(points);

  // The hull neighbours of each imaginary loudspeaker.
  std::vector<std::vector<int>> neighbours(static_cast<std::size_t>(all));
  for (const Triangle& t : triangles) {
    for (int a : t.vertices) {
      if (a < real) continue;
      for (int b : t.vertices) {
        auto& list = neighbours[static_cast<std::size_t>(a)];
        if (b != a && std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
      }
    }
  }

  // VBAP gains of every virtual loudspeaker on the real ones.
  const std::vector<Eigen::Vector3d>& design = t_design_240();
  const auto virtual_count = static_cast<Eigen::Index>(design.size());
  Eigen::MatrixXd panning = Eigen::MatrixXd::Zero(real, virtual_count);
  for (Eigen::Index v = 0; v < virtual_count; ++v) {
    const Eigen::Vector3d& p = design[static_cast<std::size_t>(v)];
    Eigen::VectorXd gains = Eigen::VectorXd::Zero(all);
    bool found = false;
    for (const Triangle& t : triangles) {
      const Eigen::Vector3d g = t.inverse * p;
      if (g.minCoeff() < -kGainTolerance) continue;
      for (int c = 0; c < 3; ++c) gains(t.vertices[static_cast<std::size_t>(c)]) = std::max(0.0, g(c));
      found = true;
      break;
    }
    if (!found) throw std::invalid_argument("The loudspeakers do not surround the listener");
    gains /= gains.norm();
    // An imaginary loudspeaker's energy goes to its neighbours in equal parts.
    for (int k = real; k < all; ++k) {
      const double energy = gains(k) * gains(k);
      if (energy == 0.0) continue;
      const auto& around = neighbours[static_cast<std::size_t>(k)];
      std::vector<int> real_around;
      std::copy_if(around.begin(), around.end(), std::back_inserter(real_around), [&](int b) { return b < real; });
      for (int b : real_around) gains(b) = std::sqrt(gains(b) * gains(b) + energy / real_around.size());
      gains(k) = 0.0;
    }
    panning.col(v) = gains.head(real);
  }

  // Sampling decoder of the design with max-rE weights, then the panning,
  // in Schmidt-normalised channels (the codec's own SN3D factors differ
  // from degree to degree), converted to the codec's channels at the end.
  const auto channels = static_cast<Eigen::Index>((order + 1) * (order + 1));
  const std::vector<double> factors = ambix_channel_factors(order, AmbisonicNormalization::SN3D);
  // The AmbiX factors also mirror the azimuth: only their size is wanted.
  const Eigen::VectorXd to_schmidt = Eigen::Map<const Eigen::VectorXd>(factors.data(), channels).cwiseAbs();
  const std::vector<double> weights = max_re_weights(order);
  Eigen::MatrixXd harmonics(virtual_count, channels);
  for (Eigen::Index v = 0; v < virtual_count; ++v)
    harmonics.row(v) = schmidt_harmonics_at(order, design[static_cast<std::size_t>(v)], to_schmidt).transpose();
  Eigen::VectorXd per_channel(channels);
  for (int degree = 0; degree <= order; ++degree) {
    for (int m = -degree; m <= degree; ++m)
      per_channel(degree * degree + degree + m) = weights[static_cast<std::size_t>(degree)] * (2.0 * degree + 1.0);
  }
  Eigen::MatrixXd decoder = panning * harmonics * per_channel.asDiagonal();

  // A unit source: summed loudspeaker energy 1 on average over the design.
  const double mean_energy = (decoder * harmonics.transpose()).colwise().squaredNorm().mean();
  return decoder * (to_schmidt / std::sqrt(mean_energy)).asDiagonal();
}

}  // namespace qiro::codec
