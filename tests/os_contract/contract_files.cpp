// Placeholder until the contract checks land.
