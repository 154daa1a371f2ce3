// Stands in for a component folder that holds no source yet.
