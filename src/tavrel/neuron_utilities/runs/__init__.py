"""The run layer: the serial, process-pool and cluster engines, worker set-up, stop signals."""
