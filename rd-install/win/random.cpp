// windows implementation
