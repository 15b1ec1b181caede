// Allowed by every rule.
