// HungarianAlgorithm: the linear assignment problem on a rectangular cost
// matrix by the Hungarian (Munkres) method. Each row gets at most one column
// and each column at most one row; min(rows, columns) pairs are made with
// the least total cost. Among equal optima the scan orders decide: with no
// more rows than columns and all costs equal, row r gets column r.
//
// Stateless; every solve allocates its working arrays once, so one object
// may serve several threads.
#pragma once

#include <vector>

class HungarianAlgorithm {
 public:
  // `costs` holds R rows of C finite values (C taken from the first row).
  // Fills `assignment` with R entries: each row's column, or -1 for a row
  // left unassigned. Returns the total of the given costs over the pairs.
  // A negative cost prints one warning line to standard error and is used
  // as it is. Rows of unequal length and costs that are not finite throw
  // std::invalid_argument before anything is solved.
  double Solve(const std::vector<std::vector<double>>& costs, std::vector<int>& assignment) const;

  // The solver on a column-major array of R * C costs (element (r, c) at
  // r + R * c), which is not changed. `assignment` has room for R entries.
  void assignmentoptimal(int* assignment, double* cost, const double* costs, int rows,
                         int columns) const;

 private:
  struct Work;

  static void buildassignmentvector(Work& w);
  static void computeassignmentcost(const Work& w, const double* costs, double* cost);
  // Each step does its work and names the step that follows.
  enum class Step { k2a, k2b, k3, k4, k5, kDone };
  static Step step2a(Work& w);
  static Step step2b(Work& w);
  static Step step3(Work& w);
  static Step step4(Work& w);
  static Step step5(Work& w);
};
