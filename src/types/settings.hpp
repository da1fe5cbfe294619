/*
 * Holds plain values with a default for each, so a default-constructed object is fully
 * initialised; the accessors read and write the same public members directly, with no check or
 * conversion.
 */
#pragma once

#include <string>

namespace soilstep {

/// Tolerances, iteration limits and scheme choice of one model's stress integration.
struct Settings {
  // The two text choices have no accessor pair and are set as members.
  std::string solver = "Explicit";
  std::string method = "ModifiedEuler";
  double FTOL = 1e-8;
  double LTOL = 1e-6;
  double STOL = 1e-4;
  // Smaller than half the double spacing above 1, about 1.1e-16, so 1.0 + EPS rounds back to 1.0.
  double EPS = 1e-16;
  double DT_MIN = 1e-6;
  int MAXITS_YSI = 10;
  int MAXITS_YSC = 30;
  int NSUB = 10;

  double get_FTOL() const { return FTOL; }
  void set_FTOL(double value) { FTOL = value; }
  double get_LTOL() const { return LTOL; }
  void set_LTOL(double value) { LTOL = value; }
  double get_STOL() const { return STOL; }
  void set_STOL(double value) { STOL = value; }
  double get_EPS() const { return EPS; }
  void set_EPS(double value) { EPS = value; }
  double get_DT_MIN() const { return DT_MIN; }
  void set_DT_MIN(double value) { DT_MIN = value; }
  int get_MAXITS_YSI() const { return MAXITS_YSI; }
  void set_MAXITS_YSI(int value) { MAXITS_YSI = value; }
  int get_MAXITS_YSC() const { return MAXITS_YSC; }
  void set_MAXITS_YSC(int value) { MAXITS_YSC = value; }
  int get_NSUB() const { return NSUB; }
  // Zero and negative counts are stored as given.
  void set_NSUB(int value) { NSUB = value; }
};

}  // namespace soilstep
