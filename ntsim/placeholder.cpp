namespace ntsim {}
