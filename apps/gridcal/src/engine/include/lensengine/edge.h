// Points that should lie on one straight line, with two far-apart end points, the least-squares
// line y = slope x + intercept and the sum of the points' perpendicular distances from it.
#pragma once

#include "qutils/dvector2.h"
#include "qutils/table.h"

struct Edge {
  QUtils::DVector2 endA, endB;  // set by the first point
  double length = -1.0;         // distance between the end points; -1 while empty
  double slope = 0.0, intercept = 0.0;
  QUtils::Table<QUtils::DVector2, 100> points;
  // Sum of perpendicular distances from the line; for an edge that runs steeper than 45 degrees
  // (its y extent exceeds its x extent) measured from x fitted on y instead.
  double residual = 0.0;
  Edge* next = nullptr;  // link of QUtils::NodeList

  Edge() = default;
  Edge(const Edge& other) { *this = other; }
  // Copies everything but the list link.
  Edge& operator=(const Edge& other);

  // Appends the point, moves an end point to it when it lengthens the edge, then fit(refit).
  void addPoint(const QUtils::DVector2& point, bool refit);
  // Recomputes slope, intercept and residual; does nothing when refit is false.
  void fit(bool refit);
  const QUtils::Table<QUtils::DVector2, 100>& getPoints() const { return points; }
};
