// The runtime setup dialog lives with the resource screens; the interface root mounts it from here.
export { default } from '../screens/resources/RuntimeSetupDialog';
