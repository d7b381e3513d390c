// The building blocks every screen uses, so spacing, type, colours and keyboard handling stay one
// language across the application. Dialogs, menus, selects and tooltips are the accessible primitives of
// one library (Radix UI); nothing draws its own.
export * from './base';
export * from './dialog';
export * from './select';
export * from './tooltip';
export * from './menu';
