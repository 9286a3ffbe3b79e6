// Product settings of the storage layer, kept in one place.

/** The controllers' factory-default web password; the schema-2 upgrade clears stored copies of it. */
export const factoryDefaultPassword = "quern";

export const DATABASE_NAME = "tessary";

/** The controller account a login proposes and a new system gives its devices. */
export const DEFAULT_USER_NAME = "admin";
