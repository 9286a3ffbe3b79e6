// What pages share: the modal, icons, the consent page, toasts and the back button.
export { EulaPage, type EulaPageProps } from "./EulaPage";
export { LineIcon, type IconProps } from "./LineIcon";
export { Modal, type ModalProps } from "./Modal";
export { PageErrorBoundary, type PageErrorBoundaryProps } from "./PageErrorBoundary";
export { Toasts } from "./Toasts";
export { isAndroid, moveAppToBack, registerBackButton, useBackHandler, type BackHandler } from "./backButton";
export { startVisit, useVisit, type Visit } from "./visit";
export { Menu, type MenuProps } from "./Menu";
export { firstControl, focusLost, tabbables, useRefocus } from "./focus";
