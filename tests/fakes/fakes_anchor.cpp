// Keeps the fakes library non-empty while it grows.
