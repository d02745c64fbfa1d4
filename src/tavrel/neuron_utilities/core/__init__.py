"""The core layer: the steps, units, progress, thresholds and the auto window; checks and synthetic neurons."""
