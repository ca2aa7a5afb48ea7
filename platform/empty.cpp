// Placeholder for a host service that has no sources yet.
