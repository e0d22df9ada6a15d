// The shared library holds no code of its own: the exports come from the core
// archive, linked whole, and the version script (exports.map) keeps every
// other symbol local.
